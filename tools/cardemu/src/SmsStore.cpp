// Short-message additions of the card: the record of what AT+CMGS sent, and
// the network side's status reports and cell-broadcast pages.
#include "CardModel.h"
#include "SmsPdu.h"

#include <cctype>

namespace cardemu {
namespace {

// Accepts only a non-empty, even-length run of hex digits of at most 400 digits (200 octets).
bool isPduHex(const std::string& hex)
{
    if (hex.empty() || hex.size() % 2 || hex.size() > 2 * 200) return false;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Kept upper-cased and unchecked; it is parsed each time sentSmsReport runs.
void CardModel::recordSentSms(const std::string& pduHex) { s_.smsSent.push_back(upper(pduHex)); }

std::vector<std::string> CardModel::sentSmsReport() const
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < s_.smsSent.size(); ++i) {
        const SubmitPdu p = readSubmit(s_.smsSent[i]);
        // Entries are numbered from 1 in sending order, so an unparsable PDU shows as, say, "2 BAD
        // <reason>" while the rest still print.
        out.push_back(std::to_string(i + 1) + " " + (p.ok ? describeSubmit(p) : "BAD " + p.error));
    }
    return out;
}

bool CardModel::pushCellBroadcast(const std::string& pageHex, std::string* error)
{
    const std::string hex = upper(pageHex);
    // Fewer than 12 digits means fewer than the 6 header octets.
    if (!isPduHex(hex) || hex.size() < 12) {
        if (error) *error = "a page is hex digits: 6 header octets and its content";
        return false;
    }
    // Only ports whose CNMI <bm> is 2 hear of the page, with its length in octets: 176 hex digits
    // give "+CBM: 88".
    for (const std::string& p : order_)
        if (settings_[p].cnmiBm == 2) host_.sendUrc(p, "+CBM: " + std::to_string(hex.size() / 2) + "\r\n" + hex);
    return true;
}

std::optional<int> CardModel::receiveStatusReport(const std::string& pduHex, std::string* error)
{
    const std::string hex = upper(pduHex);
    // The first octet is the service-centre length L; the hex must go past those L+1 octets, so
    // with L = 7 it needs more than 16 digits.
    if (!isPduHex(hex) || std::stol(hex.substr(0, 2), nullptr, 16) * 2 + 2 >= static_cast<long>(hex.size())) {
        if (error) *error = "a PDU is hex digits: service centre length octet, address, TPDU";
        return std::nullopt;
    }
    // With 30 octets and L = 7 this gives 30 - 1 - 7 = 22, the length +CDS reports.
    const long tpdu = static_cast<long>(hex.size() / 2) - 1 - std::stol(hex.substr(0, 2), nullptr, 16);
    // <ds> 1 routes the report; <ds> 2 keeps it and announces where.
    int index = 0;
    for (const std::string& p : order_) {
        const int ds = settings_[p].cnmiDs;
        if (ds == 1) {
            host_.sendUrc(p, "+CDS: " + std::to_string(tpdu) + "\r\n" + hex);
        } else if (ds == 2) {
            const std::string storage = memories()[2];
            // Stored once, by the first <ds> 2 port; later such ports are told the same index.
            if (index == 0) {
                // Ports earlier in order_ may already have had +CDS when this refuses.
                if (s_.sms[storage].size() >= 100) {
                    if (error) *error = "storage " + storage + " is full";
                    return std::nullopt;
                }
                index = storeSms(storage, 0, hex);
            }
            host_.sendUrc(p, "+CDSI: \"" + storage + "\"," + std::to_string(index));
        }
    }
    return index;
}

std::optional<int> CardModel::receiveSmsIn(const std::string& storage, const std::string& pduHex, std::string* error)
{
    const std::string mem = upper(storage);
    if (mem != "SM" && mem != "ME") {
        if (error) *error = "storage is SM or ME";
        return std::nullopt;
    }
    const std::string hex = upper(pduHex);
    if (!isPduHex(hex) || std::stol(hex.substr(0, 2), nullptr, 16) * 2 + 2 >= static_cast<long>(hex.size())) {
        if (error) *error = "a PDU is hex digits: service centre length octet, address, TPDU";
        return std::nullopt;
    }
    if (s_.sms[mem].size() >= 100) {
        if (error) *error = "storage " + mem + " is full";
        return std::nullopt;
    }
    const int index = storeSms(mem, 0, hex);
    // The message is stored regardless; only the +CMTI notice needs CNMI <mt> above 0.
    for (const std::string& p : order_)
        if (settings_[p].cnmiMt > 0) host_.sendUrc(p, "+CMTI: \"" + mem + "\"," + std::to_string(index));
    return index;
}

}  // namespace cardemu
