/*
 * Sorts an AT command into traits: an exact out-of-turn match, dial flags from an ATD or ATA
 * prefix, and, for extended commands in bare, read or test form, the uppercased item name with its
 * read flag and answer field count.
 */
#include "AtCommandTraits.h"

#include "AtText.h"

AtCommandTraits AtCommandTraits::of(std::string_view command)
{
    AtCommandTraits t;
    t.outOfTurn = command == "AT+CFUN=0,0";
    t.dialD = attext::startsWithNoCase(command, "ATD");
    t.dial = t.dialD || attext::startsWithNoCase(command, "ATA");
    if (!attext::startsWithNoCase(command, "AT") || command.size() < 3) return t;
    const char lead = command[2];
    if (lead != '+' && lead != '^' && lead != '$' && lead != '%') return t;
    std::size_t end = 3;
    while (end < command.size() && command[end] != '?' && command[end] != '=' && command[end] != ';') ++end;
    const std::string_view rest = command.substr(end);
    // Set forms such as "AT+CREG=1" return here with no queried item.
    if (!(rest.empty() || rest == "?" || rest == "=?")) return t;
    // For example, "at+creg?" gives "+CREG"; a bare or "?" form reads state, while "=?" does not.
    t.queriedItem = attext::toUpper(command.substr(2, end - 2));
    t.readsState = rest != "=?";
    // The read form of the registration items answers "<mode>,<status>[,...]"; their
    // reports carry no mode.
    if (rest == "?" && (t.queriedItem == "+CREG" || t.queriedItem == "+CGREG" || t.queriedItem == "+CEREG" ||
                        t.queriedItem == "+C5GREG"))
        t.answerFields = 2;
    return t;
}
