// Member names of archives as bsdtar lists them, and the checks the archiver
// shim applies before anything is extracted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv {

// Undoes bsdtar's escapes in a listing line (\\ \a \b \f \n \r \t \v \ooo).
std::string DecodeListingName(std::string_view line);

// A member name as the install uses it: "/" separators, a leading "./" and a
// trailing "/" (folders) removed. nullopt when the name is not a safe
// relative path ("..", a leading "/", an empty part, a control character),
// or when it is "." alone (the archive's root, which is skipped: *skip set).
std::optional<std::string> CheckedMemberName(std::string_view decoded, bool* skip = nullptr);

// Checks a whole listing (bsdtar -t output). On success the names (one per
// member, folders included) are returned; otherwise nullopt and the first bad
// name (decoded) in *bad.
std::optional<std::vector<std::string>> CheckListing(std::string_view listing, std::string* bad = nullptr);

// The type of each member of a verbose listing (bsdtar -tv), one a line, in
// the listing's order: the first character of the line's mode ('-' file,
// 'd' folder, 'l' symbolic link, 'h' hard link, 'c', 'b', 'p', 's' special
// files).
std::vector<char> ListingTypes(std::string_view verboseListing);

// Packages install programs and data: only files and folders are members
// the install takes. Links of either kind are refused, wherever they point
// (a link could lead the install, or a later one, outside the program
// folder), and so are devices, FIFOs and sockets.
bool IsPlainMemberType(char type);

// CheckListing, and the member types of the verbose listing of the same
// archive: a member that is not a file or a folder refuses the archive (its
// name in *bad), as does a verbose listing whose lines do not match.
std::optional<std::vector<std::string>> CheckArchiveListing(std::string_view listing, std::string_view verboseListing,
                                                            std::string* bad = nullptr);

}  // namespace quv
