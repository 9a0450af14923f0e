// serial.cfg: the channel configuration file.  Pure text handling: parsing
// and formatting, no devices.  Words are separated by any white space, so
// both LF and CR LF line ends are read.
//
//   multi  <count>  { <device> <rate> <flag> <name> } ...
//   single <device> <rate> <flag> <number> <flag>
#pragma once

#include <string>
#include <string_view>
#include <vector>

constexpr const char* kSerialConfigFileName = "serial.cfg";
constexpr const char* kSimDevicePrefix = "sim:";

struct SerialConfigRecord {
    std::string device;  // tty path, or "sim:" + host for a TCP channel
    int rate = 0;        // line rate; the TCP port for a "sim:" device
    int flag = 0;        // flow flag
    std::string name;    // channel name ("primary", "secondary", ...); empty in the single layout
    bool operator==(const SerialConfigRecord&) const = default;
};

struct SerialConfig {
    enum class Layout { Multi, Single };
    Layout layout = Layout::Multi;
    int count = 0;  // the record count word of the multi layout
    // Multi: the complete records read, at most `count` of them, but always
    // the first one.  Single: exactly one record, without a name.
    std::vector<SerialConfigRecord> records;
    // Non-fatal remark, e.g. why reading stopped before `count` records.
    std::string warning;
};

struct SerialConfigParseResult {
    bool ok = false;
    SerialConfig config;
    std::string error;  // why the text gives no usable configuration
};

// Reads the text of a serial.cfg.  A text that yields no channel (empty, an
// unknown first word, no complete first record, a text larger than
// kMaxSerialConfigSize or a word longer than kMaxSerialConfigWord) gives
// ok = false and an error text.  In the multi layout a later record that
// is incomplete or malformed ends the reading and leaves a warning; the
// records before it stand.
constexpr std::size_t kMaxSerialConfigSize = 64 * 1024;
constexpr std::size_t kMaxSerialConfigWord = 1024;
SerialConfigParseResult parseSerialConfig(std::string_view text);

// The file the port search writes: "multi", 2, then a record (115200, 1,
// "primary") for the first port and (38400, 0, "secondary") for the second.
// Further ports are not written; the count stays 2 also with fewer ports.
std::string formatSerialConfig(const std::vector<std::string>& ports);

// Any configuration back to text, one word a line.
std::string formatSerialConfig(const SerialConfig& config);

// Whether a device text names a TCP channel ("sim:" + host).
bool isSimDevice(std::string_view device);
