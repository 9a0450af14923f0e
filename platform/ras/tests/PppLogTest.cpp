/*
 * Tests the pppd log and link helpers in namespace ras. The log helpers turn pppd log lines into
 * dial states, exit texts and link byte counts, pick out lines that explain a failure, and mask
 * passwords and user names before a line reaches the dial log. The link helpers read pid files,
 * sysfs traffic counters and interface flags, and list live links from a run directory. Most tests
 * are tables: each input goes to one helper, is compared with its expected result, and is streamed
 * into the failure message so the failing case is named. The FakeTree fixture gives each
 * filesystem test a fresh temporary root, which the readers take as an argument.
 */
#include "PppLinks.h"
#include "PppLog.h"
#include "RasStates.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each line goes alone to MapPppdLine. A match yields the expected state number and, for
// "Connect:" lines, the interface named left of "<-->". The cases show the rules: a syslog prefix
// before the message is skipped, a trailing CR LF is ignored, "local" needs the two spaces pppd
// prints before "IP address", and an interface name such as "../x" or a 21-character name is
// refused.
TEST(PppLog, LinesMapToDialStates)
{
    struct Case {
        const char* line;
        int state;  // -1: not a state line
        // Expected interface, empty for every state line except "Connect:", whose event carries
        // the ppp device name.
        const char* interface;
    } cases[] = {
        {"Serial connection established.", 3, ""},
        {"Connect: ppp0 <--> /dev/ttyUSB0", 5, "ppp0"},
        {"Connect: ppp12 <--> /dev/ttyACM3\r\n", 5, "ppp12"},
        {"PAP authentication succeeded", 14, ""},
        {"CHAP authentication succeeded", 14, ""},
        {"local  IP address 10.64.64.64", 0x2000, ""},
        {"Dec 14 10:00:01 host pppd[1234]: local  IP address 10.1.2.3", 0x2000, ""},
        {"Dec 14 10:00:01 host pppd[1234]: Serial connection established.", 3, ""},
        // Look-alikes and other lines.
        {"remote IP address 10.64.64.65", -1, ""},
        {"local IP address 10.0.0.1", -1, ""},
        {"PAP authentication failed", -1, ""},
        {"Connect script failed", -1, ""},
        {"Connect: ppp0", -1, ""},
        {"Connect: ../x <--> /dev/ttyUSB0", -1, ""},
        {"Connect: averyveryverylongname <--> /dev/ttyUSB0", -1, ""},
        {"Using interface ppp0", -1, ""},
        {"", -1, ""},
    };
    for (const auto& c : cases) {
        auto ev = ras::MapPppdLine(c.line);
        if (c.state < 0) {
            EXPECT_FALSE(ev) << c.line;
            continue;
        }
        // ASSERT ends the whole test when no event comes back, because dereferencing an empty ev
        // below would be undefined behaviour.
        ASSERT_TRUE(ev) << c.line;
        // The table keeps state as int so that -1 can mark a line with no state; it is cast to
        // unsigned for the comparison with the event's field.
        EXPECT_EQ(ev->state, static_cast<unsigned>(c.state)) << c.line;
        EXPECT_EQ(ev->interface, c.interface) << c.line;
    }
}

// Known pppd exit statuses map to fixed sentences. Any other status falls back to a generic
// sentence that carries the number, as 77 shows.
TEST(PppLog, ExitTexts)
{
    EXPECT_EQ(ras::PppdExitText(8), "the connect script failed");
    EXPECT_EQ(ras::PppdExitText(16), "the modem hung up");
    EXPECT_EQ(ras::PppdExitText(19), "authentication to the peer failed");
    EXPECT_EQ(ras::PppdExitText(77), "pppd failed with status 77");
}

// pppd's account of a link as it ends (print_link_stats: "Sent %u bytes,
// received %u bytes.") and its end ("Connection terminated.", or "Link
// terminated." of a multilink member).
TEST(PppLog, LinkFiguresAndTheLinksEnd)
{
    // A line either yields both byte counts or nothing. The period at the end is required and
    // nothing may follow it. A sign is refused, and so is a 23-digit value too big for 64 bits,
    // rather than being wrapped.
    struct Case {
        const char* line;
        bool figures;
        // Counts are 64-bit: 4294967295 is the largest 32-bit value and 6000000000 exceeds it, so
        // the parser must not stop at 32 bits.
        std::uint64_t sent, received;
    } cases[] = {
        {"Sent 121000 bytes, received 642000 bytes.", true, 121000, 642000},
        {"Sent 4294967295 bytes, received 0 bytes.", true, 4294967295ull, 0},
        {"Sent 6000000000 bytes, received 7 bytes.", true, 6000000000ull, 7},
        {"Dec 14 10:00:01 host pppd[1234]: Sent 1 bytes, received 2 bytes.", true, 1, 2},
        {"Sent 1 bytes, received 2 bytes", false, 0, 0},
        {"Sent bytes, received 2 bytes.", false, 0, 0},
        {"Sent -1 bytes, received 2 bytes.", false, 0, 0},
        {"Sent 99999999999999999999999 bytes, received 2 bytes.", false, 0, 0},
        {"Sent 1 bytes, received 2 bytes. more", false, 0, 0},
        {"Connect time 0.5 minutes.", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto f = ras::ParseLinkFigures(c.line);
        // A wrong presence ends the test before f is dereferenced; when both agree there are no
        // figures, the next line skips the count checks.
        ASSERT_EQ(f.has_value(), c.figures) << c.line;
        if (!f) continue;
        EXPECT_EQ(f->sent, c.sent) << c.line;
        EXPECT_EQ(f->received, c.received) << c.line;
    }
    // IsLinkEndLine accepts the two end messages exactly, with or without a syslog prefix. A
    // longer line that starts the same way, such as "Connection terminated by peer", is not an end
    // line.
    EXPECT_TRUE(ras::IsLinkEndLine("Connection terminated."));
    EXPECT_TRUE(ras::IsLinkEndLine("Link terminated."));
    EXPECT_TRUE(ras::IsLinkEndLine("Dec 14 10:00:01 host pppd[1234]: Connection terminated."));
    EXPECT_FALSE(ras::IsLinkEndLine("Connection terminated by peer"));
    EXPECT_FALSE(ras::IsLinkEndLine("Terminating on signal 15"));
}

// IsExplanationLine separates lines that say why a dial failed from the ones pppd prints on every
// dial, every end, or in debug dumps. A dump that quotes a server's "Login incorrect" still counts
// as routine.
TEST(PppLog, ExplanationLinesAndMasking)
{
    struct Case {
        const char* line;
        bool explains;
    } cases[] = {
        // What pppd 2.4.9 prints when a dial goes wrong.
        {"Connect script failed", true},
        {"Couldn't set tty to PPP discipline: Invalid argument", true},
        {"Couldn't open the /dev/ppp device: No such file or directory", true},
        {"pppd: The remote system is required to authenticate itself", true},
        {"pppd: In file /etc/ppp/peers/Kovra: unrecognized option '/dev/ttyUSB0'", true},
        {"PAP authentication failed", true},
        {"LCP: timeout sending Config-Requests", true},
        {"Modem hangup", true},
        // What it prints on every dial or every end.
        {"Serial connection established.", false},
        {"Using interface ppp0", false},
        {"Connect: ppp0 <--> /dev/ttyUSB0", false},
        {"PAP authentication succeeded", false},
        {"local  IP address 10.64.64.64", false},
        {"remote IP address 10.64.64.65", false},
        {"primary   DNS address 10.11.12.13", false},
        {"Terminating on signal 15", false},
        {"Connect time 0.1 minutes.", false},
        {"Sent 0 bytes, received 0 bytes.", false},
        {"Connection terminated.", false},
        {"Child process /usr/sbin/chat -v -f /etc/ppp/peers/Kovra.chat (pid 12) terminated with signal 15", false},
        // With "debug": the channel and the packet dumps, on every dial.
        {"using channel 3", false},
        {"sent [LCP ConfReq id=0x1 <asyncmap 0x0> <magic 0x1b2c3d4e> <pcomp> <accomp>]", false},
        {"rcvd [PAP AuthNak id=0x1 \"Login incorrect\"]", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ras::IsExplanationLine(c.line), c.explains) << c.line;
    // The prefix goes whether pppd named itself briefly or by full path, and a line without one
    // comes back unchanged.
    for (const char* prefix : {"pppd: ", "/usr/sbin/pppd: ", ""})
        EXPECT_EQ(ras::WithoutPppdPrefix(std::string(prefix) + "The remote system is required to authenticate itself"),
                  "The remote system is required to authenticate itself");
    // Only the program's own prefix is removed; a protocol tag like "LCP: " stays.
    EXPECT_EQ(ras::WithoutPppdPrefix("LCP: timeout sending Config-Requests"), "LCP: timeout sending Config-Requests");
    // A routine line stays routine behind a full-path prefix, so the prefix is not expected to
    // affect the classification.
    EXPECT_FALSE(ras::IsExplanationLine("/usr/sbin/pppd: Connection terminated."));

    // Everything after the keyword is replaced by one mask, whatever the keyword's case. In the
    // PASSWORD line that includes the user name and value that follow it.
    EXPECT_EQ(ras::MaskPppdLine("password \"s3cret\""), "password ********");
    EXPECT_EQ(ras::MaskPppdLine("Bad PASSWORD for user x: abc"), "Bad PASSWORD ********");
    EXPECT_EQ(ras::MaskPppdLine("no secret found"), "no secret ********");
    // A line without a keyword passes unchanged, even one that reports an authentication failure.
    EXPECT_EQ(ras::MaskPppdLine("PAP authentication failed"), "PAP authentication failed");
}

// pppd's lines as the dial log shows them: "pppd: " once, passwords and the
// names in pppd's packet dumps (pppd 2.4.9 with "debug": print_string
// quotes them, escaping '"' and '\' and writing other bytes in octal) masked.
TEST(PppLog, DialLogLinesNameNobody)
{
    // pppd's raw line, and the text expected in the dial log after masking and prefixing.
    struct Case {
        const char* line;  // as pppd writes it to its log fd
        const char* logged;
    } cases[] = {
        {"sent [PAP AuthReq id=0x1 user=\"card user\" password=<hidden>]",
         "pppd: sent [PAP AuthReq id=0x1 user=******** password ********"},
        // "show-password" in the options.
        {"sent [PAP AuthReq id=0x2 user=\"web\" password=\"s3cret\"]",
         "pppd: sent [PAP AuthReq id=0x2 user=******** password ********"},
        {"sent [PAP AuthReq id=0x1 user=\"a\\\"b\\\\c\\303\\244\" password=<hidden>]",
         "pppd: sent [PAP AuthReq id=0x1 user=******** password ********"},
        // Cut short (pppd's line buffer): the rest goes.
        {"sent [PAP AuthReq id=0x1 user=\"card us", "pppd: sent [PAP AuthReq id=0x1 user=********"},
        {"rcvd [PAP AuthAck id=0x1 \"\"]", "pppd: rcvd [PAP AuthAck id=0x1 \"\"]"},
        {"rcvd [PAP AuthNak id=0x1 \"Login incorrect\"]", "pppd: rcvd [PAP AuthNak id=0x1 \"Login incorrect\"]"},
        {"rcvd [CHAP Challenge id=0x1 <6f1c0a5e9d2b4c7a8e3f1b2d4c6a8e0f>, name = \"UMTS_CHAP_SRVR\"]",
         "pppd: rcvd [CHAP Challenge id=0x1 <6f1c0a5e9d2b4c7a8e3f1b2d4c6a8e0f>, name = ********]"},
        {"sent [CHAP Response id=0x1 <0d4e8a9b7c6f5e4d3c2b1a0f9e8d7c6b>, name = \"card user\"]",
         "pppd: sent [CHAP Response id=0x1 <0d4e8a9b7c6f5e4d3c2b1a0f9e8d7c6b>, name = ********]"},
        {"rcvd [CHAP Success id=0x1 \"\"]", "pppd: rcvd [CHAP Success id=0x1 \"\"]"},
        {"sent [LCP TermReq id=0x2 \"User request\"]", "pppd: sent [LCP TermReq id=0x2 \"User request\"]"},
        {"rcvd [LCP ConfReq id=0x1 <asyncmap 0x0> <auth chap MD5> <magic 0x5e6f7a8b>]",
         "pppd: rcvd [LCP ConfReq id=0x1 <asyncmap 0x0> <auth chap MD5> <magic 0x5e6f7a8b>]"},
        {"No CHAP secret found for authenticating us to UMTS_CHAP_SRVR", "pppd: No CHAP secret ********"},
        {"PAP authentication succeeded", "pppd: PAP authentication succeeded"},
        // pppd's complaints about its options name it as it was started.
        {"pppd: The remote system is required to authenticate itself",
         "pppd: The remote system is required to authenticate itself"},
        {"/usr/sbin/pppd: In file /etc/ppp/peers/Kovra: unrecognized option 'foo'",
         "pppd: In file /etc/ppp/peers/Kovra: unrecognized option 'foo'"},
    };
    // Masking runs first, then PppdLogText puts "pppd: " in front exactly once and shortens a
    // full-path prefix. A quoted user or name value becomes ******** even when it holds escaped
    // quotes or backslashes or lacks its closing quote. "password=" and everything after it become
    // " password ********" whether the value is shown or <hidden>. Server texts such as "Login
    // incorrect" and an empty "" stay.
    for (const auto& c : cases) EXPECT_EQ(ras::PppdLogText(ras::MaskPppdLine(c.line)), c.logged) << c.line;
}

// The user's name wherever pppd 2.4.9 prints it: its packet dumps (EAP's
// identity and MD5 names as well as PAP's and CHAP's), its messages naming a
// peer, and a server's messages that echo the name, in each form pppd prints
// bytes in (print_string in dumps: \" \\ \n \r \t and octal; "%q": \" \\ \t
// \n \b \f and \xhh; "%v": "M-" and "^"). A name of one or two characters
// is masked only where it stands alone.
TEST(PppLog, DialLogLinesNameNobodyInAnyFormPppdPrints)
{
    // Names the user is known by. They let MaskPppdLine also hide the name where it appears
    // unquoted or inside a server's message.
    const std::vector<std::string> alice = {"alice"};
    // 张三 in UTF-8: e5 bc a0 e4 b8 89.
    const std::vector<std::string> zhang = {"\xe5\xbc\xa0\xe4\xb8\x89"};
    // A name with a quote and a backslash, which each print form escapes.
    const std::vector<std::string> quoted = {"a\"b\\c"};
    // A name holding a carriage return, which shows up as \r, ^M or \x0d depending on the form
    // pppd uses.
    const std::vector<std::string> withCr = {"x\ry"};
    // Each case pairs a raw line and its known names with the exact masked text; no "pppd: "
    // prefix appears since PppdLogText is not called here.
    struct Case {
        std::string line;  // as pppd writes it to its log fd
        std::vector<std::string> names;
        std::string logged;
    } cases[] = {
        // EAP, with "debug".
        {"rcvd [EAP Request id=0x1 Identity <Message \"Name\">]", alice,
         "rcvd [EAP Request id=0x1 Identity <Message \"Name\">]"},
        {"EAP: Identity prompt \"Name\"", alice, "EAP: Identity prompt \"Name\""},
        {"sent [EAP Response id=0x1 Identity <Name \"alice\">]",
         {},
         "sent [EAP Response id=0x1 Identity <Name ********>]"},
        {"rcvd [EAP Request id=0x2 MD5-Challenge <Value 6f 1c 0a 5e 9d 2b 4c 7a> <Name \"UMTS_EAP_SRVR\">]",
         {},
         "rcvd [EAP Request id=0x2 MD5-Challenge <Value 6f 1c 0a 5e 9d 2b 4c 7a> <Name ********>]"},
        {"sent [EAP Response id=0x2 MD5-Challenge <Value 0d 4e 8a 9b 7c 6f 5e 4d> <Name \"alice\">]",
         {},
         "sent [EAP Response id=0x2 MD5-Challenge <Value 0d 4e 8a 9b 7c 6f 5e 4d> <Name ********>]"},
        {"sent [EAP Response id=0x2 MSCHAPv2 Response msid=2 mslen=54 chlen=49 <01 02 03>, <Name \"alice\">]",
         {},
         "sent [EAP Response id=0x2 MSCHAPv2 Response msid=2 mslen=54 chlen=49 <01 02 03>, <Name ********>]"},
        {"rcvd [EAP Request id=0x3 Notification <Message \"Welcome alice\">]", alice,
         "rcvd [EAP Request id=0x3 Notification <Message \"Welcome ********\">]"},
        {"EAP: Notification \"Welcome alice\"", alice, "EAP: Notification \"Welcome ********\""},
        {"sent [EAP Response id=0x3 Notification]", alice, "sent [EAP Response id=0x3 Notification]"},
        {"rcvd [EAP Success id=0x4]", alice, "rcvd [EAP Success id=0x4]"},
        {"EAP authentication succeeded", alice, "EAP authentication succeeded"},
        // A server's messages: PAP's (in the dump and as "Remote message"), CHAP's.
        {"rcvd [PAP AuthAck id=0x1 \"Welcome alice\"]", alice, "rcvd [PAP AuthAck id=0x1 \"Welcome ********\"]"},
        {"Remote message: Welcome alice", alice, "Remote message: Welcome ********"},
        {"Remote message: Welcome ALICE!", alice, "Remote message: Welcome ********!"},
        {"rcvd [PAP AuthNak id=0x1 \"Login incorrect for alice\"]", alice,
         "rcvd [PAP AuthNak id=0x1 \"Login incorrect for ********\"]"},
        {"rcvd [CHAP Success id=0x1 \"Welcome alice\"]", alice, "rcvd [CHAP Success id=0x1 \"Welcome ********\"]"},
        {"CHAP authentication succeeded: Welcome alice", alice, "CHAP authentication succeeded: Welcome ********"},
        {"rcvd [CHAP Failure id=0x1 \"Access denied (alice)\"]", alice,
         "rcvd [CHAP Failure id=0x1 \"Access denied (********)\"]"},
        {"CHAP authentication failed: Access denied (alice)", alice,
         "CHAP authentication failed: Access denied (********)"},
        {"PAP authentication succeeded", alice, "PAP authentication succeeded"},
        // pppd's messages that name a peer (%q).
        {"peer from calling number 13800138000 authorized", {}, "peer from calling number ******** authorized"},
        {"calling number 13800138000 is not authorized", {}, "calling number ******** is not authorized"},
        {"PAP peer authentication succeeded for alice", {}, "PAP peer authentication succeeded for ********"},
        {"PAP peer authentication failed for alice", {}, "PAP peer authentication failed for ********"},
        {"Peer alice failed CHAP authentication", {}, "Peer ******** failed CHAP authentication"},
        {"EAP: unauthenticated peer name \"alice\"", {}, "EAP: unauthenticated peer name ********"},
        {"EAP: MSCHAPv2 success for peer alice", {}, "EAP: MSCHAPv2 success for peer ********"},
        {"Peer is not authorized to use remote address 10.64.64.65",
         {},
         "Peer is not authorized to use remote address 10.64.64.65"},
        // A name with non-ASCII bytes: octal in dumps, "M-" in "%v", \x for
        // 0x80 to 0x9f in "%q".
        {"rcvd [PAP AuthAck id=0x1 \"Welcome \\345\\274\\240\\344\\270\\211\"]", zhang,
         "rcvd [PAP AuthAck id=0x1 \"Welcome ********\"]"},
        {"Remote message: Welcome M-eM-<M- M-dM-8M-\t!", zhang, "Remote message: Welcome ********!"},
        {"EAP: Notification \"Welcome \xe5\xbc\xa0\xe4\xb8\\x89\"", zhang, "EAP: Notification \"Welcome ********\""},
        {"Remote message: Welcome \xe5\xbc\xa0\xe4\xb8\x89", zhang, "Remote message: Welcome ********"},
        // Quotes and backslashes escaped, and a control character.
        {"rcvd [PAP AuthNak id=0x1 \"no a\\\"b\\\\c here\"]", quoted, "rcvd [PAP AuthNak id=0x1 \"no ******** here\"]"},
        {"Remote message: no a\"b\\c here", quoted, "Remote message: no ******** here"},
        {"rcvd [CHAP Failure id=0x1 \"bad x\\ry\"]", withCr, "rcvd [CHAP Failure id=0x1 \"bad ********\"]"},
        {"CHAP authentication failed: bad x^My", withCr, "CHAP authentication failed: bad ********"},
        {"EAP: Notification \"bad x\\x0dy\"", withCr, "EAP: Notification \"bad ********\""},
        // Short names stand alone or stay; an empty one masks nothing.
        {"Remote message: Welcome al", {"al"}, "Remote message: Welcome ********"},
        {"Serial connection established.", {"al"}, "Serial connection established."},
        {"rcvd [PAP AuthAck id=0x1 \"a\"]", {"a"}, "rcvd [PAP AuthAck id=0x1 \"********\"]"},
        {"PAP authentication failed", {"a"}, "PAP authentication failed"},
        {"Serial connection established.", {""}, "Serial connection established."},
        // Three characters and more: inside words too.
        {"Remote message: Hi bobby", {"bob"}, "Remote message: Hi ********by"},
        // Passwords still go.
        {"sent [PAP AuthReq id=0x2 user=\"alice\" password=\"s3cret\"]", alice,
         "sent [PAP AuthReq id=0x2 user=******** password ********"},
    };
    // Two checks per case: the exact masked text, and that no known name longer than two
    // characters survives anywhere in it.
    for (const auto& c : cases) {
        // Matching ignores case ("ALICE!" is masked) and, for names of three or more characters,
        // works inside words ("bobby" gives "********by"). An empty name masks nothing. With an
        // empty list, the peer details pppd reports in its own messages, such as a calling number
        // or a peer's name, are still masked, while an identity prompt or an address stays.
        const std::string masked = ras::MaskPppdLine(c.line, c.names);
        EXPECT_EQ(masked, c.logged) << c.line;
        for (const std::string& n : c.names) {
            // Names of one or two characters are masked only when they stand alone and may rightly
            // remain inside other words, so they are left out of this check.
            if (n.size() > 2) {
                EXPECT_EQ(masked.find(n), std::string::npos) << c.line;
            }
        }
    }
}

// The names a line shows this side sending (with "debug"), unescaped.
TEST(PppLog, NamesSentAreTakenFromPppdsRequests)
{
    struct Case {
        std::string line;
        std::vector<std::string> names;
    } cases[] = {
        {"sent [PAP AuthReq id=0x1 user=\"card user\" password=<hidden>]", {"card user"}},
        {"sent [PAP AuthReq id=0x1 user=\"a\\\"b\\\\c\\303\\244\" password=<hidden>]", {"a\"b\\c\xc3\xa4"}},
        {"sent [CHAP Response id=0x1 <0d4e8a9b>, name = \"alice\"]", {"alice"}},
        {"sent [EAP Response id=0x1 Identity <Name \"alice\">]", {"alice"}},
        {"sent [EAP Response id=0x2 MD5-Challenge <Value 0d 4e> <Name \"x\\ry\">]", {"x\ry"}},
        // The peer's names and a value cut short are not ours to take.
        {"rcvd [CHAP Challenge id=0x1 <6f1c0a5e>, name = \"UMTS_CHAP_SRVR\"]", {}},
        {"rcvd [EAP Request id=0x2 MD5-Challenge <Value 6f 1c> <Name \"UMTS_EAP_SRVR\">]", {}},
        {"sent [PAP AuthReq id=0x1 user=\"card us", {}},
        {"sent [EAP Response id=0x3 Notification]", {}},
    };
    // The result is compared as an ordered vector, so content and order both count.
    for (const auto& c : cases) EXPECT_EQ(ras::SentAuthNames(c.line), c.names) << c.line;
}

// The pid file holds a pid on the first line and an optional interface name on the second;
// surrounding spaces and a missing final newline are allowed. A zero, negative or non-numeric pid,
// 99999999999 (beyond a 32-bit int), or an interface such as "../etc" or "ppp 0" makes the whole
// file refused, not just the name.
TEST(PppLinks, PidFileContents)
{
    struct Case {
        const char* text;
        int pid;  // 0: refused
        const char* interface;
    } cases[] = {
        {"1234\nppp0\n", 1234, "ppp0"},
        {"1234\n", 1234, ""},
        {"  77  \nppp3", 77, "ppp3"},
        {"1234", 1234, ""},
        {"", 0, ""},
        {"0\nppp0\n", 0, ""},
        {"-5\n", 0, ""},
        {"12a\n", 0, ""},
        {"99999999999\n", 0, ""},
        {"1234\n../etc\n", 0, ""},
        {"1234\nppp 0\n", 0, ""},
    };
    for (const auto& c : cases) {
        auto p = ras::ParsePidFile(c.text);
        // In the table, pid 0 stands for refusal, which agrees with the parser refusing a zero
        // pid.
        if (c.pid == 0) {
            EXPECT_FALSE(p) << c.text;
            continue;
        }
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->pid, c.pid);
        EXPECT_EQ(p->interface, c.interface);
    }
}

// Builds a fresh temporary root with run/ and sys/class/net/ppp0/statistics/, so the readers,
// which take the root as an argument, work on files the test plants.
class FakeTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable, and root_
        // is copied from it afterwards.
        char pattern[] = "/tmp/kovra-ras.XXXXXX";
        // A fatal failure in SetUp skips the test body, so no test runs against an empty root_.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ + "/run");
        // Put creates no directories, so every parent a test writes into is made here. Only ppp0
        // exists, which lets ppp1 stand for a missing interface.
        fs::create_directories(root_ + "/sys/class/net/ppp0/statistics");
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }
    // The temporary ofstream closes at the end of the statement, so the text is on disk before the
    // next read. Each call truncates the file, which lets the loops rewrite it.
    void Put(const std::string& rel, const std::string& text) { std::ofstream(root_ + "/" + rel) << text; }
    std::string root_;
};

// rx 5000000000 exceeds 32 bits and tx 18446744073709551615 is the largest uint64 value, so both
// counters must be read at full 64-bit width.
TEST_F(FakeTree, CountersAreReadAs64Bit)
{
    Put("sys/class/net/ppp0/statistics/rx_bytes", "5000000000\n");
    Put("sys/class/net/ppp0/statistics/tx_bytes", "18446744073709551615\n");
    auto c = ras::ReadTrafficCounters(root_ + "/sys", "ppp0");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->received, 5000000000ull);
    EXPECT_EQ(c->sent, 18446744073709551615ull);
}

TEST_F(FakeTree, BadCountersAreErrors)
{
    std::string error;
    // With no counter files yet the call fails, and its error text names rx_bytes.
    EXPECT_FALSE(ras::ReadTrafficCounters(root_ + "/sys", "ppp0", &error));  // files missing
    EXPECT_NE(error.find("rx_bytes"), std::string::npos);
    // An empty value, trailing junk, a sign, and 18446744073709551616 (one past the uint64
    // maximum) must each fail with a nonempty error, rather than parsing a prefix or wrapping.
    for (const char* bad : {"", "12x\n", "-1\n", "18446744073709551616\n"}) {
        Put("sys/class/net/ppp0/statistics/rx_bytes", bad);
        Put("sys/class/net/ppp0/statistics/tx_bytes", "1\n");
        error.clear();
        EXPECT_FALSE(ras::ReadTrafficCounters(root_ + "/sys", "ppp0", &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    // An interface name with path components is refused, and so is one with no directory in the
    // tree.
    EXPECT_FALSE(ras::ReadTrafficCounters(root_ + "/sys", "../../etc", &error));
    EXPECT_FALSE(ras::ReadTrafficCounters(root_ + "/sys", "ppp1", &error));
}

// The interface is up only with IFF_UP in its flags (pppd sets it at IPCP up).
TEST_F(FakeTree, InterfaceUpFollowsItsFlags)
{
    // Up means bit 0x1 of a 0x-prefixed hex value: 0x10d1 and 0x1 are up, 0x1090 is not. "4305" is
    // 0x10d1 in decimal, and read as hex it would also have bit 0x1 set, yet it counts as down, so
    // a value without the prefix is refused.
    struct Case {
        const char* flags;
        bool up;
    } cases[] = {
        {"0x10d1\n", true}, {"0x1091\n", true}, {"0x1\n", true},   {"0x1090\n", false},
        {"0x0\n", false},   {"4305\n", false},  {"0xzz\n", false}, {"", false},
    };
    for (const auto& c : cases) {
        Put("sys/class/net/ppp0/flags", c.flags);
        EXPECT_EQ(ras::InterfaceUp(root_ + "/sys", "ppp0"), c.up) << c.flags;
    }
    // A missing flags file or a path-like name reads as down, not as an error.
    EXPECT_FALSE(ras::InterfaceUp(root_ + "/sys", "ppp1"));
    EXPECT_FALSE(ras::InterfaceUp(root_ + "/sys", "../x"));
}

TEST_F(FakeTree, OnlyLivePidFilesAreLinks)
{
    // This test program stands for pppd: it is the program named as pppd.
    std::string self;
    // comm holds this process's short name. Joining it to /usr/bin gives a program path whose last
    // part matches this process, so the link check is expected to accept it as pppd.
    std::getline(std::ifstream("/proc/self/comm"), self);
    const std::string pppd = "/usr/bin/" + self;
    // Three pid files point at this live process, but only the two named "ppp-<link>.pid" are
    // expected to count. ppp0.pid, a dead pid, an unparsable file and an unrelated file are all
    // skipped.
    Put("run/ppp-Kovra.pid", std::to_string(getpid()) + "\nppp0\n");
    Put("run/ppp-Other.pid", std::to_string(getpid()) + "\n");
    // A pid the test expects to be treated as not running, so its link and ppp2 are dropped.
    Put("run/ppp-Dead.pid", "2147483000\nppp2\n");
    Put("run/ppp-Bad.pid", "garbage\n");
    Put("run/ppp0.pid", std::to_string(getpid()) + "\n");  // the interface's pid file, not a link
    Put("run/unrelated", "1\n");
    // Called with only the directory, nothing is listed, because this process does not pass as
    // pppd.
    EXPECT_TRUE(ras::EnumPppLinks(root_ + "/run").empty());  // this process is no pppd
    auto links = ras::EnumPppLinks(root_ + "/run", pppd);
    // The two live links come back in name order, which the indexing below relies on.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].linkname, "Kovra");
    EXPECT_EQ(links[0].interface, "ppp0");
    EXPECT_EQ(links[0].pid, getpid());
    EXPECT_EQ(links[1].linkname, "Other");
    EXPECT_EQ(links[1].interface, "");
    // FindPppLink looks up one link by name under the same rules, so a dead pid or a name with
    // path components finds nothing.
    EXPECT_TRUE(ras::FindPppLink(root_ + "/run", "Kovra", pppd));
    // LinkProcessAlive is expected to be true while the link's process runs, and here that process
    // is the test itself.
    EXPECT_TRUE(ras::LinkProcessAlive(links[0]));
    EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "Dead", pppd));
    EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "../run/ppp-Kovra", pppd));
    // A missing run directory gives an empty list rather than an error.
    EXPECT_TRUE(ras::EnumPppLinks(root_ + "/missing").empty());
    // InterfaceExists only needs the class/net directory, which SetUp made for ppp0 alone.
    EXPECT_TRUE(ras::InterfaceExists(root_ + "/sys", "ppp0"));
    EXPECT_FALSE(ras::InterfaceExists(root_ + "/sys", "ppp1"));
}

}  // namespace
