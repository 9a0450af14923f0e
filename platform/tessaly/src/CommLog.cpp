#include "CommLog.h"

#include "ProgramFolder.h"
#include "Trace.h"

namespace {

std::string escapeControls(std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

} // namespace

CCommLog::CCommLog(const std::string& path, int module, bool append) : path_(path)
{
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        tessaly::makeFolders(path.substr(0, slash));
    file_ = std::fopen(path.c_str(), append ? "ae" : "we");
    if (!file_) {
        Trace("CommLog: cannot open %s\n", path.c_str());
        return;
    }
    std::string head = TimeStamp() + " OPEN module " + std::to_string(module) + "\n";
    std::fwrite(head.data(), 1, head.size(), file_);
    std::fflush(file_);
}

CCommLog::~CCommLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        std::string tail = TimeStamp() + " CLOSE\n";
        std::fwrite(tail.data(), 1, tail.size(), file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool CCommLog::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

std::string CCommLog::TimeStamp()
{
    return tessaly::localTimeStamp();
}

static std::string formatMasked(CCommLog::ERecordType type, std::string_view masked, std::string_view stamp)
{
    std::string line(stamp);
    line += type == CCommLog::RECORD_SEND ? " SEND " : " RECV ";
    line += escapeControls(masked);
    return line;
}

std::string CCommLog::FormatRecord(ERecordType type, std::string_view text, std::string_view stamp)
{
    return formatMasked(type, maskAtSecrets(text), stamp);
}

bool CCommLog::AddRecord(ERecordType type, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_)
        return false;
    // A secret cut between two records of one direction (a write split in two)
    // stays masked in the next record; otherwise every record starts afresh, so
    // a record without a line end (a logged reply line) never hides the next one.
    const int d = type == RECORD_SEND ? 0 : 1;
    AtSecretMasker& masker = maskers_[d];
    std::string masked = masker.feed(text);
    masked += masker.flush();
    if (masker.midSecret() && !carried_[d]) {
        carried_[d] = true;
    } else {
        masker.reset();
        carried_[d] = false;
    }
    std::string line = formatMasked(type, masked, TimeStamp());
    line += '\n';
    // Flushed per record: a crash keeps everything up to the last record.
    bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    return std::fflush(file_) == 0 && ok;
}

void CCommLog::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_)
        std::fflush(file_);
}
