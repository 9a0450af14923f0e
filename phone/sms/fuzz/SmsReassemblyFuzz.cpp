// Reassembly of records made from the input: every record ends either in the
// result or in the delete list, exactly once.
#include "SMSMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<SMSMessageRecord*> records;
    std::size_t pos = 0;
    int index = 1;
    // Each record: flags, sender choice, then a header of up to 12 octets.
    while (pos + 2 <= size && records.size() < 64) {
        const uint8_t flags = data[pos];
        const uint8_t sender = data[pos + 1];
        pos += 2;
        // The low four bits of the flags give the header length, cut to the octets left; flags
        // 0x5A make a header of 10 octets with "ME:" and a destination port.
        const std::size_t len = std::min<std::size_t>(flags & 0x0F, size - pos);
        auto* r = new SMSMessageRecord;
        r->info.identifier = std::string((flags & 0x10) ? "ME:" : "SM:") + std::to_string(index++);
        r->info.unread = (flags & 0x20) != 0;
        r->message.setSender(sender & 1 ? "+1" : "+2");
        r->message.setUserDataHeader(SMSOctets(data + pos, data + pos + len));
        r->message.setText("t" + std::to_string(index));
        if (flags & 0x40) r->message.setDestinationPort(sender);
        pos += len;
        records.push_back(r);
    }
    std::map<std::string, int> seen;
    // The keys are the bare indexes: dropping the three-character "SM:" or "ME:" prefix works
    // because each index is unique across both storages.
    for (const SMSMessageRecord* r : records) seen[r->info.identifier.substr(3)] = 0;
    std::vector<std::string> toDelete;
    reassembleMessages(records, toDelete);
    auto count = [&](const std::string& id) {
        // "SM:6,5;ME:2" names the indexes 6, 5 and 2.
        std::size_t p = 0;
        while (p < id.size()) {
            std::size_t end = id.find(';', p);
            if (end == std::string::npos) end = id.size();
            // Each storage group starts with two letters and ':', so its indexes begin three
            // characters in.
            std::size_t i = p + 3;
            while (i < end) {
                std::size_t comma = id.find(',', i);
                if (comma == std::string::npos || comma > end) comma = end;
                auto it = seen.find(id.substr(i, comma - i));
                // An index that no input record had ends the run.
                if (it == seen.end()) std::abort();
                ++it->second;
                i = comma + 1;
            }
            p = end + 1;
        }
    };
    // Counts the identifiers of the records still in the list after reassembly, merged ones
    // included.
    for (const SMSMessageRecord* r : records) count(r->info.identifier);
    for (const std::string& id : toDelete) count(id);
    for (const auto& [id, n] : seen)
        if (n != 1) std::abort();
    // Only the records left in the list are deleted here, since reassembleMessages deletes those
    // it removes.
    for (SMSMessageRecord* r : records) delete r;
    return 0;
}
