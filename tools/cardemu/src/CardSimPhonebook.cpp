// The SIM phonebook storages: select, read and write entries.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// Handles selecting, reading and writing SIM phonebook entries. The storage in use is named in
// s_.phonebook, and s_.entries keeps, for each storage, a map from index to PhonebookEntry. The
// static books table is the only source of valid storage names and their capacities: selection
// checks names against it, and reads and writes take their index bounds from the current storage's
// entry. Every handler first returns simBlocked(port)'s error, if there is one.
void CardModel::installSimPhonebookHandlers()
{
    // Phonebook storages: name -> size.
    static const std::map<std::string, int> books = {{"SM", 250}, {"FD", 20}, {"LD", 10}, {"ON", 4}, {"EN", 5}};
    handlers_["+CPBS"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        // The read reports the name, the entries used and the capacity. books.at throws for a name
        // not in the table, so s_.phonebook must only hold the table's names.
        if (c.kind == Cmd::Read)
            return Answer::info("+CPBS: \"" + s_.phonebook + "\"," + std::to_string(s_.entries[s_.phonebook].size()) +
                                "," + std::to_string(books.at(s_.phonebook)));
        if (c.kind == Cmd::Test) return Answer::info("+CPBS: (\"SM\",\"FD\",\"LD\",\"ON\",\"EN\")");
        auto args = splitParams(c.args);
        auto name = args.empty() ? std::nullopt : unquote(args[0]);
        // A second parameter is allowed but ignored.
        if (!name || args.size() > 2) return Answer::error();
        std::string n = toUpper(*name);
        // An unknown name gets error 4 and leaves the selection unchanged.
        if (!books.count(n)) return cme(port, 4);
        s_.phonebook = n;
        return Answer::ok();
    };
    handlers_["+CPBR"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        int size = books.at(s_.phonebook);
        if (c.kind == Cmd::Test) return Answer::info("+CPBR: (1-" + std::to_string(size) + "),40,14");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto first = numberAt(args, 0);
        // With one index the range is that single slot.
        auto last = args.size() > 1 ? numberAt(args, 1) : first;
        if (!first || !last || args.size() > 2) return Answer::error();
        // The range must lie inside 1 to size and be ordered, else error 21; with SM (250) both
        // 3,1 and 0,5 fail.
        if (*first < 1 || *last > size || *first > *last) return cme(port, 21);
        Answer a;
        // The map iterates by ascending index, so lines come out in order; empty slots print
        // nothing, and a range with no entries yields no lines.
        for (const auto& [index, e] : s_.entries[s_.phonebook])
            if (index >= *first && index <= *last)
                a.lines.push_back("+CPBR: " + std::to_string(index) + ",\"" + e.number + "\"," +
                                  std::to_string(e.type) + ",\"" + e.text + "\"");
        return a;
    };
    handlers_["+CPBW"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        int size = books.at(s_.phonebook);
        if (c.kind == Cmd::Test) return Answer::info("+CPBW: (1-" + std::to_string(size) + "),40,(129,145,161),14");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        if (args.empty()) return Answer::error();
        auto& book = s_.entries[s_.phonebook];
        // Index 0 means "first free slot", and an empty first parameter leaves it at 0.
        int index = 0;
        if (!args[0].empty()) {
            auto n = parseNumber(args[0]);
            if (!n) return Answer::error();
            if (*n < 1 || *n > size) return cme(port, 21);
            index = static_cast<int>(*n);
        }
        if (args.size() == 1) {  // index alone: delete
            // Deleting needs an explicit index; erasing a slot that is already empty still answers
            // OK.
            if (index == 0) return Answer::error();
            book.erase(index);
            return Answer::ok();
        }
        auto number = unquote(args[1]);
        if (!number) return Answer::error();
        if (number->size() > 40) return cme(port, 26);  // dial string too long
        for (char ch : *number)
            if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+*#pPwW", ch))
                return cme(port, 27);  // invalid characters in dial string
        PhonebookEntry entry;
        entry.number = *number;
        // The default type is 145 for a leading '+' and 129 otherwise; an explicit third parameter
        // of up to 255 overrides it.
        entry.type = number->rfind('+', 0) == 0 ? 145 : 129;
        if (args.size() > 2 && !args[2].empty()) {
            auto type = parseNumber(args[2]);
            if (!type || *type > 255) return Answer::error();
            entry.type = static_cast<int>(*type);
        }
        if (args.size() > 3) {
            auto text = unquote(args[3]);
            if (!text) return Answer::error();
            // Texts in UCS2 or HEX come as four or two hex digits a character.
            std::size_t limit = s_.cscs == "UCS2" ? 14 * 4 : s_.cscs == "HEX" ? 14 * 2 : 14;
            // For example, UCS2 allows 56 hex digits, HEX allows 28, and any other charset allows
            // 14 characters.
            if (text->size() > limit) return cme(port, 24);  // text string too long
            entry.text = *text;
        }
        // A fifth parameter is rejected only after all the others have been checked.
        if (args.size() > 4) return Answer::error();
        // Without an index the lowest free slot is used, so entries at 1, 2 and 4 give 3; if all
        // size slots are taken, error 20.
        if (index == 0) {
            index = 1;
            while (index <= size && book.count(index)) ++index;
            if (index > size) return cme(port, 20);  // memory full
        }
        // Writing to an occupied index replaces that entry.
        book[index] = entry;
        return Answer::ok();
    };
}

}  // namespace cardemu
