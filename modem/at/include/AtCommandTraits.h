#pragma once

#include <string>
#include <string_view>

// What the AT engine needs to know of a command, found once when it is queued:
// read from the command's text (of), or set by the caller that queues it
// (AtChat::CommandOptions::traits).
struct AtCommandTraits {
    // Written at once, past the queue and the outstanding command; completed by
    // its own final line, in write order ("AT+CFUN=0,0").
    bool outOfTurn = false;
    // Call-progress words ("NO CARRIER", "CONNECT", ...) end it ("ATD...", "ATA...").
    bool dial = false;
    // cancelDial applies ("ATD...").
    bool dialD = false;
    // The item a query asks for ("+CREG" for "AT+CREG?", "AT+CREG=?" and "AT+CREG");
    // empty for settings and other commands.
    std::string queriedItem;
    // Fields of the answer line of that item: its read form ("AT+CREG?") of the
    // registration items answers with the report mode first, one field more
    // than any report of the same item.
    int answerFields = 1;
    // Its answer line tells the item's state (the read and the action form; the test
    // form "=?" lists the values the item takes).
    bool readsState = false;

    // The traits the text of a command gives.
    static AtCommandTraits of(std::string_view command);
};
