#pragma once

#include "AtText.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The syntax step of the AT engine: received bytes in; whole lines, the "> " prompt of
// a PDU command and the two-line reports of PDU mode out. No I/O, no locks, no
// knowledge of commands: the caller says whether a prompt is wanted and which line
// prefixes begin a report whose PDU follows on a line of its own.
//
// NUL and CR are dropped, LF ends a line (empty lines are handed out too, the
// engine ignores them). A line longer than the bound comes out as a LongLine with
// its first kMaxLineLength characters; the rest of it up to its LF is dropped, so
// none of it is ever taken for a line of its own.
//
// A report line with a PDU prefix ("+CMT:", "+CDS:", "+CBM:") that ends in its PDU
// length ("+CMT: ,23", "+CMT: \"alpha\",156", "+CDS: 25") waits for its PDU line: the
// next non-empty line made of hexadecimal digits in pairs. The pair comes out as one
// PduReport. Any other line in its place (a final result, a report, a reply line, a
// further header) ends the wait: the header comes out as LostHeader and the line is
// handled as if no header had come. A header at the end of the input simply waits
// for the next bytes. Such a prefixed line of more than 9 characters that does not end
// in a length carries its PDU itself: its first 8 characters are the header, the rest
// the PDU.
class AtSyntax {
public:
    static constexpr std::size_t kMaxLineLength = 64 * 1024;

    enum class Event {
        Line,       // text: the line
        LongLine,   // text: the first kMaxLineLength characters of a line past the bound
        Prompt,     // text: the characters of the line so far, ending in "> "
        PduReport,  // text: the PDU; pairHeader(): its header line
        LostHeader  // text: a header whose PDU line never came
    };

    // Lines beginning with prefix (letters compared without case) are PDU report
    // headers. Set before the first feed.
    void addPduPrefix(std::string_view prefix)
    {
        if (prefix.empty()) return;
        // Kept in capitals: a line is compared with them letter by letter.
        m_pduPrefixes.push_back(attext::toUpper(prefix));
    }

    // Feeds bytes. sink(Event, std::string &text) receives each event (a line without
    // its line end). For a Prompt the sink returns true when it takes the prompt (the
    // characters are then consumed) or false to keep them as the start of a line; for
    // the other events its result is ignored.
    template <class Sink>
    void feed(const char* data, std::size_t length, Sink&& sink)
    {
        for (std::size_t i = 0; i < length; ++i) {
            // A run of octets that need no look of their own joins the line at once.
            std::size_t run = i;
            while (run < length && !special(data[run])) ++run;
            if (run > i) {
                const std::size_t room = kMaxLineLength - std::min(m_partial.size(), kMaxLineLength);
                const std::size_t take = std::min(run - i, room);
                m_partial.append(data + i, take);
                if (take < run - i) m_cut = true;
                i = run;
                if (i == length) break;
            }
            const char c = data[i];
            if (c == '\0' || c == '\r') continue;
            if (c == '\n') {
                const bool cut = m_cut;
                m_cut = false;
                endLine(cut, sink);
                m_partial.clear();
                continue;
            }
            if (m_partial.size() >= kMaxLineLength) {
                m_cut = true;
                continue;
            }
            m_partial += c;
            if (c == ' ' && m_partial.size() >= 2 && m_partial[m_partial.size() - 2] == '>' &&
                sink(Event::Prompt, m_partial))
                m_partial.clear();
        }
    }

    // The characters of the line not yet ended.
    const std::string& partial() const { return m_partial; }
    // The current line went past the bound (reset at its end).
    bool lineCut() const { return m_cut; }
    // The header of the PduReport being handed out.
    const std::string& pairHeader() const { return m_header; }
    // A header waits for its PDU line.
    bool awaitingPdu() const { return m_awaiting; }
    void reset()
    {
        m_partial.clear();
        m_cut = false;
        m_header.clear();
        m_awaiting = false;
    }

    // A PDU line of PDU mode: hexadecimal digits in pairs, at least one pair.
    static bool isPduLine(std::string_view line);
    // A PDU report header that ends in its PDU length, so its PDU follows on the next line.
    static bool endsInLength(std::string_view header);

private:
    bool hasPduPrefix(std::string_view line) const;

    template <class Sink>
    void endLine(bool cut, Sink& sink)
    {
        if (m_awaiting) {
            if (m_partial.empty()) {
                sink(Event::Line, m_partial);
                return;
            }
            m_awaiting = false;
            if (!cut && isPduLine(m_partial)) {
                sink(Event::PduReport, m_partial);
                m_header.clear();
                return;
            }
            std::string lost;
            lost.swap(m_header);
            sink(Event::LostHeader, lost);
        }
        if (!cut && hasPduPrefix(m_partial)) {
            if (m_partial.size() > 9 && !endsInLength(m_partial)) {
                m_header.assign(m_partial, 0, 8);
                std::string pdu = m_partial.substr(8);
                sink(Event::PduReport, pdu);
                m_header.clear();
            } else {
                m_header = m_partial;
                m_awaiting = true;
            }
            return;
        }
        sink(cut ? Event::LongLine : Event::Line, m_partial);
    }

    // The octets the loop looks at one by one: dropped ones, the line end, and the
    // space that may end a "> " prompt.
    static bool special(char c) { return c == '\0' || c == '\r' || c == '\n' || c == ' '; }

    std::string m_partial;
    bool m_cut = false;
    std::vector<std::string> m_pduPrefixes;
    std::string m_header;
    bool m_awaiting = false;
};

// Fields of a reply line after its prefix: commas outside double quotes, plus one
// (0 for an empty rest).
int atFieldCount(std::string_view rest);
