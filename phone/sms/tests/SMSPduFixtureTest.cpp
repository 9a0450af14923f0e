// PDUs from public modem projects (fixtures/sms_pdu_vectors.json; sources in
// fixtures/README.md): decoding, exact encodings, status reports, pages.
#include "SMSPdu.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using nlohmann::json;

// Parses the fixture file once, on the first call, through a function-local static. A missing or
// malformed file makes json::parse throw inside whichever test calls it first.
const json& vectors()
{
    static const json j = [] {
        std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/sms_pdu_vectors.json");
        return json::parse(in);
    }();
    return j;
}

// Maps not-a-date-time to an empty string, and any other time to the extended ISO form. The
// expected timestamps are cut to 19 characters to match that form.
std::string iso(const boost::posix_time::ptime& t)
{
    return t.is_not_a_date_time() ? std::string() : boost::posix_time::to_iso_extended_string(t);
}

// Writes each byte as two upper-case hex digits, high nibble first, so byte 0x1A gives "1A".
std::string hexOf(const std::string& bytes)
{
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

// When ok is given, it receives whether the whole PDU could be read.
SMSMessage decode(const std::string& hex, bool* ok = nullptr)
{
    SMSPduBuffer b;
    b.fromHex(hex);
    return b.decodeMessage(ok);
}

// Cases without a pdu field are skipped. A string "expect" marks a PDU that the decoder must
// reject. For messageKind 2 the number compared is the sender; otherwise it is the sender, or the
// recipient when no sender was decoded.
TEST(SMSPduFixture, ModemManagerDecodes)
{
    int decoded = 0, rejected = 0;
    for (const json& c : vectors()["modemmanager"]["cases"]) {
        if (!c.contains("pdu")) continue;
        SCOPED_TRACE(c["name"].get<std::string>());
        bool ok = true;
        const SMSMessage m = decode(c["pdu"], &ok);
        if (c["expect"].is_string()) {
            EXPECT_FALSE(ok);
            ++rejected;
            continue;
        }
        ++decoded;
        EXPECT_TRUE(ok);
        const json& e = c["expect"];
        if (e["smsc"].is_string()) {
            EXPECT_EQ(m.serviceCenter(), e["smsc"].get<std::string>());
        }
        const std::string number =
            m.messageKind() == 2 ? m.sender() : (m.sender().empty() ? m.recipient() : m.sender());
        EXPECT_EQ(number, e["number"].get<std::string>());
        if (e["timestamp"].is_string()) {
            EXPECT_EQ(iso(m.timestamp()), e["timestamp"].get<std::string>().substr(0, 19));
        }
        std::string key;
        int part = 0, total = 0;
        // Only whether a multipart key exists is checked, not its value.
        EXPECT_EQ(m.multipartKey(key, part, total), e["multipart"].get<bool>());
        if (e["text"].is_string()) {
            EXPECT_EQ(m.text(), e["text"].get<std::string>());
        }
        if (e.contains("data_hex")) {
            // data_hex cases hold binary payloads, so the text is compared byte for byte as hex.
            EXPECT_EQ(hexOf(m.text()), e["data_hex"].get<std::string>());
        }
    }
    // Requiring more than ten decodes and exactly five rejections makes a shrunken or altered
    // fixture fail instead of passing with nothing checked.
    EXPECT_GT(decoded, 10);
    EXPECT_EQ(rejected, 5);
}

TEST(SMSPduFixture, ModemManagerAddressesAndSubmits)
{
    for (const json& c : vectors()["modemmanager"]["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        if (c.contains("address")) {
            SMSPduBuffer b;
            b.writeAddress(c["address"], c["is_smsc"]);
            // The buffer's end is only set by a whole encoding: read the octets written.
            std::string hex;
            static const char k[] = "0123456789ABCDEF";
            for (std::size_t i = 0; i < b.cursor(); ++i) {
                hex += k[b.data()[i] >> 4];
                hex += k[b.data()[i] & 15];
            }
            EXPECT_EQ(hex, c["expect_octets"].get<std::string>());
        }
        // Only submit cases with a nonzero relative validity are built, because the message gets
        // its validity through setValidityMinutes.
        if (c.contains("expect_pdu") && c["input"]["validity_relative"].get<int>() != 0) {
            const json& in = c["input"];
            SMSMessage m;
            if (in["smsc"].is_string()) m.setServiceCenter(in["smsc"]);
            m.setRecipient(in["number"]);
            m.setText(in["text"]);
            m.setForceSevenBit(true);  // GSM text packed 7-bit; other text goes as UCS-2 by itself
            m.setValidityMinutes(in["validity_relative"]);
            SMSPduBuffer b;
            b.encodeSubmit(m);
            EXPECT_EQ(b.toHex(), c["expect_pdu"].get<std::string>());
            // The number of octets taken by the service centre field must equal the offset at
            // which the TPDU starts in the fixture.
            EXPECT_EQ(b.serviceCentreFieldLength(), c["expect_tpdu_start_offset"].get<std::size_t>());
        }
    }
}

// Each if block handles one kind of case, chosen by the fields it carries or by its name. A case
// with several of those fields runs several blocks.
TEST(SMSPduFixture, OfonoMessages)
{
    for (const json& c : vectors()["ofono"]["cases"]) {
        const std::string name = c["name"];
        SCOPED_TRACE(name);
        if (c.contains("pdu")) {
            bool ok = false;
            const SMSMessage m = decode(c["pdu"], &ok);
            EXPECT_TRUE(ok);
            const json& e = c["expect"];
            if (e.contains("text")) {
                EXPECT_EQ(m.text(), e["text"].get<std::string>());
            }
            if (e["type"] == "DELIVER") {
                if (e.contains("number")) {
                    EXPECT_EQ(m.sender(), e["number"].get<std::string>());
                }
                if (e.contains("dcs") && e["dcs"].is_number()) {
                    EXPECT_EQ(m.dataCodingScheme(), e["dcs"].get<int>());
                }
            } else if (e["type"] == "SUBMIT") {
                EXPECT_EQ(m.recipient(), e["number"].get<std::string>());
                // Validity is compared as the relative code, got back from the decoded minutes.
                EXPECT_EQ(validityCodeFromMinutes(m.validityMinutes()), e["vp_relative"].get<int>());
                // Our own SUBMIT conventions are these: encoding it again gives the same PDU.
                SMSMessage again = m;
                // Coding 0 requests 7-bit, which effectiveCoding grants only to text in the GSM
                // alphabet.
                again.setCoding(0);
                SMSPduBuffer b;
                b.encodeSubmit(again);
                EXPECT_EQ(b.toHex(), c["pdu"].get<std::string>());
            }
        }
        if (c.contains("tpdu_no_smsc")) {
            bool ok = false;
            // The fixture holds the TPDU alone, and the "00" prefix adds an empty service centre
            // field. The decoded message is of kind 2, and the fixture's recipient is read back
            // through sender().
            const SMSMessage m = decode("00" + c["tpdu_no_smsc"].get<std::string>(), &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(m.messageKind(), 2);
            EXPECT_EQ(m.sender(), c["expect"]["recipient"].get<std::string>());
            EXPECT_EQ(iso(m.timestamp()), c["expect"]["scts"].get<std::string>().substr(0, 19));
        }
        if (name == "prepare_7bit") {
            const json& in = c["input"];
            SMSMessage m;
            m.setServiceCenter(in["sc"]);
            m.setRecipient(in["da"]);
            m.setText(in["text"]);
            m.setCoding(0);
            // Code 0xA7 (167) is 1440 minutes by the mapping checked in SMSPdu.ValidityCodes.
            m.setValidityMinutes(minutesFromValidityCode(0xA7));
            SMSPduBuffer b;
            b.encodeSubmit(m);
            EXPECT_EQ(b.toHex(), c["expect_pdu"].get<std::string>());
        }
        if (c.contains("page_hex") && c.contains("expect")) {
            SMSPduBuffer b;
            b.fromHex(c["page_hex"].get<std::string>());
            const CBSMessage page = b.decodeCellBroadcast();
            const json& e = c["expect"];
            EXPECT_EQ(page.messageCode(), e["message_code"].get<int>());
            EXPECT_EQ(page.updateNumber(), e["update"].get<int>());
            EXPECT_EQ(page.channel(), e["message_id"].get<int>());
            EXPECT_EQ(page.geographicalScope(), 0);  // cell-wide, immediate
            EXPECT_EQ(std::to_string(page.page()) + "/" + std::to_string(page.totalPages()),
                      e["page"].get<std::string>());
            EXPECT_EQ(page.language(), 1);  // English
            if (e.contains("text")) {
                EXPECT_EQ(page.text(), e["text"].get<std::string>());
            }
            if (e.contains("text_prefix")) {
                // rfind(prefix, 0) returns 0 only when the text starts with the prefix.
                EXPECT_EQ(page.text().rfind(e["text_prefix"].get<std::string>(), 0), 0u);
            }
        }
        // The parts get identifiers SM:1, SM:2 and SM:3 in fixture order, so the merged record is
        // expected as "SM:3,2,1".
        if (name == "assembly_3_part_ucs2") {
            std::vector<SMSMessageRecord*> records;
            int index = 1;
            for (const json& p : c["pdus"]) {
                auto* r = new SMSMessageRecord;
                r->info.identifier = "SM:" + std::to_string(index++);
                r->message = decode(p);
                records.push_back(r);
            }
            std::vector<std::string> del;
            EXPECT_FALSE(reassembleMessages(records, del));
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0]->message.text(), c["expect"]["text"].get<std::string>());
            EXPECT_EQ(records[0]->message.sender(), c["expect"]["sender"].get<std::string>());
            EXPECT_EQ(records[0]->info.identifier, "SM:3,2,1");
            for (auto* r : records) delete r;
        }
    }
}

TEST(SMSPduFixture, GammuDecodes)
{
    for (const json& c : vectors()["gammu_encode_subset"]["cases"]) {
        SCOPED_TRACE(c["id"].get<std::string>());
        bool ok = false;
        const SMSMessage m = decode(c["pdu"], &ok);
        EXPECT_TRUE(ok);
        const json& d = c["decoded"];
        std::string smsc = d["smsc"];
        EXPECT_EQ(m.serviceCenter(), smsc);
        EXPECT_EQ(d["type"] == "SUBMIT" ? m.recipient() : m.sender(), d["number"].get<std::string>());
        EXPECT_EQ(m.text(), c["input"]["text"].get<std::string>());
        // The fixture names the alphabet as gsm or ucs2, and these map to 0 and 8 from
        // alphabetOfDcs.
        EXPECT_EQ(alphabetOfDcs(m.dataCodingScheme()), d["alphabet"] == "ucs2" ? 8 : 0);
    }
}

}  // namespace
