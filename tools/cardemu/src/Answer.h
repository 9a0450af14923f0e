// What the card sends back for one command line.
#pragma once

#include <string>
#include <vector>

namespace cardemu {

struct Answer {
    std::vector<std::string> lines;  // information lines, each sent as "\r\n<text>\r\n"
    std::string final = "OK";        // final result line; empty: none
    bool silent = false;             // nothing at all is sent
    int delayMs = -1;                // this answer's own delay; -1: the port's delay
    std::string raw;                 // bytes sent as they stand, before the final line
    std::vector<std::string> urcs;   // unsolicited lines sent to the same port after the answer
    bool prompt = false;             // "> " instead of a final result: the port then reads a PDU

    static Answer ok() { return Answer{}; }
    static Answer error()
    {
        Answer a;
        a.final = "ERROR";
        return a;
    }
    static Answer cme(int code)
    {
        Answer a;
        a.final = "+CME ERROR: " + std::to_string(code);
        return a;
    }
    static Answer info(std::string line)
    {
        Answer a;
        a.lines.push_back(std::move(line));
        return a;
    }
    static Answer none()
    {
        Answer a;
        a.silent = true;
        a.final.clear();
        return a;
    }
};

// A result word that ends a command (OK, ERROR, +CME ERROR: n, NO CARRIER ...).
bool isFinalResult(const std::string& line);

}  // namespace cardemu
