// Short-message values, identifiers and reassembly.
#include "SMSMessage.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Builds one heap-allocated part of a concatenated message. The five header octets form a
// concatenation element (id 0x00, length 3) that holds the reference, the total and the part
// number in that order. Each value is cast to one octet, so a value over 255 wraps modulo 256.
SMSMessageRecord* part(const std::string& id, const std::string& sender, int ref, int total, int number,
                       const std::string& text, bool unread = false)
{
    auto* r = new SMSMessageRecord;
    r->info.identifier = id;
    r->info.unread = unread;
    r->message.setSender(sender);
    r->message.setUserDataHeader({0x00, 0x03, static_cast<std::uint8_t>(ref), static_cast<std::uint8_t>(total),
                                  static_cast<std::uint8_t>(number)});
    r->message.setText(text);
    return r;
}

// Builds a record with no user data header, so reassembly has no multipart key for it and keeps it
// as a message of its own.
SMSMessageRecord* single(const std::string& id, const std::string& text)
{
    auto* r = new SMSMessageRecord;
    r->info.identifier = id;
    r->message.setText(text);
    return r;
}

// Deletes whatever records the list still holds when the test scope ends, even if an assertion
// returns early. reassembleMessages may shrink the list, so only the records left in it are freed
// here.
struct Owned {
    std::vector<SMSMessageRecord*> list;
    ~Owned()
    {
        for (auto* r : list) delete r;
    }
};

// A message with text plus one data part has two parts. Empty text adds no text part, so b holds
// only the data part. The text of c joins "ab" and "cd" and ignores the port part. Checking the
// copy after c changes shows that its cached "abcd" is independent of c.
TEST(SMSMessage, PartsAndTextCache)
{
    SMSMessage a;
    a.setText("abc");
    a.addPart(SMSMessagePart(smspart::kPortData, SMSOctets{1}));
    EXPECT_EQ(a.parts().size(), 2u);

    SMSMessage b;
    b.setText("");
    b.addPart(SMSMessagePart(smspart::kPortData, SMSOctets{1}));
    ASSERT_EQ(b.parts().size(), 1u);
    EXPECT_FALSE(b.parts()[0].isText());

    SMSMessage c;
    c.addParts({SMSMessagePart(std::string("ab")), SMSMessagePart(std::string("cd")),
                SMSMessagePart(smspart::kPorts, SMSOctets{0, 1, 0, 2})});
    EXPECT_EQ(c.text(), "abcd");
    SMSMessage copy = c;  // deep copy keeps its own cache
    c.removeParts(smspart::kPorts);
    c.addPart(SMSMessagePart(std::string("ef")));
    EXPECT_EQ(c.text(), "abcdef");
    EXPECT_EQ(copy.text(), "abcd");
    // clearParts must also reset the cached text, or text() would still return "abcdef".
    c.clearParts();
    EXPECT_EQ(c.text(), "");
}

// A four-octet port part holds the destination and then the source as big-endian 16-bit values:
// 0x0B84 is 2948 and 0x23F0 is 9200. Two octets give an 8-bit destination (0xE2 is 226) with
// source 0. Three octets match neither form, so both ports read -1, the same as having no port
// part.
TEST(SMSMessage, Ports)
{
    struct Case {
        SMSOctets data;
        int dest, source;
    };
    const std::vector<Case> cases = {
        {{0x0B, 0x84, 0x23, 0xF0}, 2948, 9200},
        {{0xE2, 0x00}, 226, 0},
        {{0x01, 0x02, 0x03}, -1, -1},
    };
    for (const Case& c : cases) {
        SMSMessage m;
        m.addPart(SMSMessagePart(smspart::kPorts, c.data));
        EXPECT_EQ(m.destinationPort(), c.dest);
        EXPECT_EQ(m.sourcePort(), c.source);
    }
    SMSMessage m;
    EXPECT_EQ(m.destinationPort(), -1);
    m.setDestinationPort(9204);
    // Setting only the destination writes a four-octet part with source 0, because 9204 is 0x23F4.
    EXPECT_EQ(m.parts()[0].data(), (SMSOctets{0x23, 0xF4, 0x00, 0x00}));
    m.setSourcePort(2948);
    EXPECT_EQ(m.destinationPort(), 9204);
    EXPECT_EQ(m.sourcePort(), 2948);
    // setApplicationData replaces the data rather than appending, so only {4} is left.
    m.setApplicationData({1, 2, 3});
    m.setApplicationData({4});
    EXPECT_EQ(m.applicationData(), SMSOctets{4});
}

// With no text the coding is 0, and plain text gives 8 unless 7-bit is forced. Forcing only works
// while every character is in the GSM alphabet or its extension table. Even setCoding(0) does not
// override text outside that alphabet. An explicit coding 4 is returned as it was set.
TEST(SMSMessage, EffectiveCoding)
{
    SMSMessage m;
    EXPECT_EQ(m.effectiveCoding(), 0);
    m.setText("hello");
    EXPECT_EQ(m.effectiveCoding(), 8);
    m.setForceSevenBit(true);
    EXPECT_EQ(m.effectiveCoding(), 0);
    // Outside the GSM alphabet: never 7-bit.
    m.setText("hello \xE4\xBD\xA0");
    EXPECT_EQ(m.effectiveCoding(), 8);
    m.setCoding(0);
    EXPECT_EQ(m.effectiveCoding(), 8);
    m.setText("\xE2\x82\xAC 5");  // euro sign: extension table
    EXPECT_EQ(m.effectiveCoding(), 0);
    m.setCoding(4);
    EXPECT_EQ(m.effectiveCoding(), 4);
}

// The key is built as the sender, then '&', then the reference. Element 0x00 has an 8-bit
// reference, and element 0x08 has a 16-bit one (0x0102 is 258). Other elements, such as 0x05, are
// skipped. When an invalid concatenation element is followed by a valid one, the later element
// supplies the key.
TEST(SMSMessage, MultipartKeyElements)
{
    struct Case {
        SMSOctets header;
        bool ok;
        std::string key;
        int number, total;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x03, 17, 3, 2}, true, "+12345&17", 2, 3},
        {{0x08, 0x04, 0x01, 0x02, 3, 3}, true, "+12345&258", 3, 3},
        {{0x00, 0x03, 17, 3, 0}, false, "", 0, 0},  // number 0
        {{0x00, 0x03, 17, 0, 1}, false, "", 0, 0},  // total 0
        {{0x00, 0x03, 17, 2, 3}, false, "", 0, 0},  // number > total
        {{0x00, 0x02, 17, 2}, false, "", 0, 0},     // too short
        {{0x00, 0x05, 17, 2, 1}, false, "", 0, 0},  // runs past the header
        {{0x05, 0x04, 1, 2, 3, 4, 0x00, 0x03, 9, 2, 1}, true, "+12345&9", 1, 2},
        {{0x00, 0x03, 17, 3, 0, 0x00, 0x03, 18, 2, 2}, true, "+12345&18", 2, 2},
    };
    for (const Case& c : cases) {
        SMSMessage m;
        m.setSender("+12345");
        m.setUserDataHeader(c.header);
        std::string key;
        int number = 0, total = 0;
        // ASSERT stops the case when the result differs, so outputs that may not have been set are
        // never compared.
        ASSERT_EQ(m.multipartKey(key, number, total), c.ok);
        if (c.ok) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(number, c.number);
            EXPECT_EQ(total, c.total);
        }
    }
}

// A new index in the same storage is put in front ("SM:6,5"). A new storage is appended after ';'.
// An id without ':' leaves the accumulator unchanged. An accumulator holding only "SM:" takes the
// first index with no comma.
TEST(SMSMessage, Identifiers)
{
    std::string acc = "SM:";
    mergeIdentifier(acc, "SM:5");
    EXPECT_EQ(acc, "SM:5");
    mergeIdentifier(acc, "SM:6");
    EXPECT_EQ(acc, "SM:6,5");
    mergeIdentifier(acc, "ME:2");
    EXPECT_EQ(acc, "SM:6,5;ME:2");
    mergeIdentifier(acc, "ME");
    EXPECT_EQ(acc, "SM:6,5;ME:2");

    // Accepted ids are groups of two letters in either case, then ':' and comma-separated digits,
    // with groups joined by ';'. Rejected ids include empty or trailing groups, non-digits,
    // control characters, extra command text, signs and an eleven-digit index.
    for (const char* ok : {"SM:3", "SM:6,5;ME:2", "me:12"}) EXPECT_TRUE(isValidMessageId(ok)) << ok;
    for (const char* bad : {"", "SM:", "S:3", "SM3", "SM:3,", "SM:3;", "SM:a", "SM:1;AT+CFUN=0", "SM:1\r", "SM:-1",
                            "1M:3", "SM:12345678901"})
        EXPECT_FALSE(isValidMessageId(bad)) << bad;
}

// Both parts share a sender and a reference, so they collapse into one record. The text follows
// part order, the identifiers merge as "SM:6,5", the record stays unread because one part was, and
// the header is dropped. The false return and the empty delete list mean nothing is left
// incomplete.
TEST(SMSReassembly, TwoPartsMerge)
{
    Owned o;
    o.list = {part("SM:5", "+12345", 17, 2, 1, "Hello ", true), part("SM:6", "+12345", 17, 2, 2, "world")};
    std::vector<std::string> del;
    EXPECT_FALSE(reassembleMessages(o.list, del));
    ASSERT_EQ(o.list.size(), 1u);
    EXPECT_EQ(o.list[0]->info.identifier, "SM:6,5");
    EXPECT_EQ(o.list[0]->message.text(), "Hello world");
    EXPECT_TRUE(o.list[0]->info.unread);
    EXPECT_TRUE(o.list[0]->message.userDataHeader().empty());
    EXPECT_TRUE(del.empty());
}

// The single stays ahead of the merged message. Parts are joined by part number, not by their
// place in the list. Identifiers from two storages are grouped per storage, giving "SM:2;ME:3,1".
TEST(SMSReassembly, PartsOutOfOrderAndSinglesFirst)
{
    Owned o;
    o.list = {part("ME:3", "+1", 9, 3, 3, "c"), single("SM:1", "alone"), part("SM:2", "+1", 9, 3, 1, "a"),
              part("ME:1", "+1", 9, 3, 2, "b")};
    std::vector<std::string> del;
    EXPECT_FALSE(reassembleMessages(o.list, del));
    ASSERT_EQ(o.list.size(), 2u);
    EXPECT_EQ(o.list[0]->message.text(), "alone");
    EXPECT_EQ(o.list[1]->message.text(), "abc");
    EXPECT_EQ(o.list[1]->info.identifier, "SM:2;ME:3,1");
}

// A lone part makes the call return true and stays marked incomplete. partsReceived holds the
// total, then ';', then the key and the part numbers received.
TEST(SMSReassembly, IncompleteStaysMarked)
{
    Owned o;
    o.list = {part("SM:6", "+12345", 17, 2, 2, "world")};
    std::vector<std::string> del;
    EXPECT_TRUE(reassembleMessages(o.list, del));
    ASSERT_EQ(o.list.size(), 1u);
    EXPECT_TRUE(o.list[0]->info.incomplete);
    EXPECT_EQ(o.list[0]->info.partsReceived, "2;+12345&17,2");
}

TEST(SMSReassembly, TotalsThatDisagreeAreNotOneMessage)
{
    // Same sender and reference, but one says 2 parts and the other 3.
    Owned o;
    o.list = {part("SM:1", "+1", 4, 2, 1, "a"), part("SM:2", "+1", 4, 3, 2, "b")};
    std::vector<std::string> del;
    EXPECT_TRUE(reassembleMessages(o.list, del));
    EXPECT_EQ(o.list.size(), 2u);
    for (auto* r : o.list) EXPECT_TRUE(r->info.incomplete);
}

// The second copy of part 2 cannot join the group. It is left as its own incomplete record, placed
// before the merged one.
TEST(SMSReassembly, DuplicatePartIsKept)
{
    Owned o;
    o.list = {part("SM:1", "+1", 4, 2, 1, "a"), part("SM:2", "+1", 4, 2, 2, "b"), part("SM:3", "+1", 4, 2, 2, "b")};
    std::vector<std::string> del;
    reassembleMessages(o.list, del);
    ASSERT_EQ(o.list.size(), 2u);
    EXPECT_EQ(o.list[0]->info.identifier, "SM:3");
    EXPECT_TRUE(o.list[0]->info.incomplete);
    EXPECT_EQ(o.list[1]->info.identifier, "SM:2,1");
    EXPECT_EQ(o.list[1]->message.text(), "ab");
}

// Port messages are taken out of the list once complete: the single SM:1 and the merged SM:3,2.
// Their identifiers are returned in del, while the incomplete ME:4 remains in the list.
TEST(SMSReassembly, PortMessages)
{
    Owned o;
    auto* lonePort = single("SM:1", "");
    lonePort->message.setDestinationPort(2948);
    auto* a = part("SM:2", "+1", 7, 2, 1, "");
    a->message.setDestinationPort(2948);
    auto* b = part("SM:3", "+1", 7, 2, 2, "");
    b->message.setDestinationPort(2948);
    auto* c = part("ME:4", "+1", 8, 2, 1, "");  // its second part has not arrived
    c->message.setDestinationPort(2948);
    o.list = {lonePort, a, b, c};
    std::vector<std::string> del;
    EXPECT_TRUE(reassembleMessages(o.list, del));
    EXPECT_EQ(del, (std::vector<std::string>{"SM:1", "SM:3,2"}));
    // The incomplete port message stays on the card until its other part comes.
    ASSERT_EQ(o.list.size(), 1u);
    EXPECT_EQ(o.list[0]->info.identifier, "ME:4");
    EXPECT_TRUE(o.list[0]->info.incomplete);
}

// A default CBS message has language 1 and one page. Changing only the text or only the page makes
// two messages unequal.
TEST(CBSMessage, EqualityOverAllFields)
{
    CBSMessage a, b;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.language(), 1);
    EXPECT_EQ(a.totalPages(), 1);
    b.setText("x");
    EXPECT_NE(a, b);
    a = b;
    EXPECT_EQ(a, b);
    a.setPage(2);
    EXPECT_NE(a, b);
}

}  // namespace
