// The update plug-in's hand-over file, its question rule and the automatic
// check against nginx on loopback.
#include "UpdateFlow.h"

#include "Config.h"
#include "IniFile.h"
#include "NamedMutex.h"
#include "TestServers.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

using namespace quvtest;
using namespace renquil;

namespace {

struct Recorder {
    std::vector<unsigned> boxes;
    std::vector<std::pair<std::string, bool>> launches;
    int answer = IDYES;
    bool starts = true;  // whether the updater program starts
    Hooks hooks()
    {
        Hooks h;
        h.messageBox = [this](unsigned text, unsigned, UINT) {
            boxes.push_back(text);
            return answer;
        };
        h.launch = [this](const std::string& p, bool d) {
            launches.emplace_back(p, d);
            return starts;
        };
        return h;
    }
};

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(t / "rt");
        ::chmod((t / "rt").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (t / "rt").c_str(), 1);
        config = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, t / "Config.ini");
        config->SetSoftwareEdition("2.0.9.9");
        config->SetUeEdition("1.0");
        config->SetInterfaceEdition("1.1");
        config->SetAppTitle("Kovra");
        config->SetSkinStyleID(1);
    }
    std::string HandOver() { return ReadFile(t / "update/zuupdate.ini"); }
    TempFolder t;
    std::unique_ptr<CConfig> config;
    Recorder rec;
};

}  // namespace

TEST_F(FlowTest, HandOverFileHoldsTheEightKeysInOrder)
{
    config->SetUpdateURL("HTTP://Updates.Example/Kovra/zunewupdate.ini");
    UpdateFlow flow(config.get(), t.path(), 77309411329LL, rec.hooks());
    flow.OnMenuUpdate();
    EXPECT_EQ(HandOver(),
              "[VersionInfo]\nIfVer=1.1\nUeVer=1.0\nPcVer=2.0.9.9\nUpVer=1.00.00\n"
              "UpdateUrl=http://updates.example/Kovra/zunewupdate.ini\nAppTitle=Kovra\n"
              "ProcessId=77309411329\nSkinId=1\n");
    // The menu item always starts the updater with "-d", without a check of its own.
    ASSERT_EQ(rec.launches.size(), 1u);
    EXPECT_EQ(rec.launches[0].first, t / "QuvUpdate");
    EXPECT_TRUE(rec.launches[0].second);
    EXPECT_TRUE(rec.boxes.empty());

    // Keys of an earlier run are overwritten one by one; others stay.
    WriteFile(t / "update/zuupdate.ini", "[VersionInfo]\nPcVer=old\nExtra=kept\n");
    config->SetSoftwareEdition("3.0");
    flow.OnMenuUpdate();
    tessaly::IniFile ini;
    ASSERT_EQ(ini.load(t / "update/zuupdate.ini"), tessaly::IniFile::LoadResult::Ok);
    EXPECT_EQ(ini.get("VersionInfo", "PcVer", ""), "3.0");
    EXPECT_EQ(ini.get("VersionInfo", "Extra", ""), "kept");
}

TEST_F(FlowTest, RefusedAddressesAndARunningUpdater)
{
    struct Case {
        const char* url;
        unsigned box;
    } cases[] = {
        {"", 3003},       {"gopher://h/zunewupdate.ini", 3003}, {"h/zunewupdate.ini", 3003}, {"http://", 3003},
        {"ftp://", 3003},
    };
    for (const auto& c : cases) {
        Recorder r;
        config->SetUpdateURL(c.url);
        UpdateFlow flow(config.get(), t.path(), 1, r.hooks());
        flow.OnMenuUpdate();
        EXPECT_EQ(r.boxes, std::vector<unsigned>{c.box}) << c.url;
        EXPECT_TRUE(r.launches.empty()) << c.url;
        EXPECT_FALSE(Exists(t / "update/zuupdate.ini")) << c.url;
    }
    config->SetUpdateURL("https://h/zunewupdate.ini");
    kovra::sys::NamedMutex updater("update_Mutex");
    ASSERT_TRUE(updater.held());
    Recorder r;
    UpdateFlow flow(config.get(), t.path(), 1, r.hooks());
    flow.OnMenuUpdate();
    EXPECT_EQ(r.boxes, std::vector<unsigned>{3002});
    EXPECT_TRUE(r.launches.empty());
    // Without a configuration nothing happens, silently.
    Recorder none;
    updater.Release();
    UpdateFlow bare(nullptr, t.path(), 1, none.hooks());
    bare.OnMenuUpdate();
    EXPECT_TRUE(none.boxes.empty());
    EXPECT_TRUE(none.launches.empty());
}

TEST(UpdateQuestion, AskedOnlyForANewerPcOrUpdaterVersion)
{
    const quv::Versions local{"2.0", "1.0", "1.0", "1.00.00"};
    struct Case {
        const char* name;
        const char* file;
        bool ask;
    } cases[] = {
        {"same versions", "PcVer=2.0\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=9\n", false},
        {"newer PC", "PcVer=2.1\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=9\n", true},
        {"newer PC, FileSizes 0", "PcVer=2.1\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=0\n", false},
        {"newer updater", "PcVer=2.0\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.01\nFileSizes=9\n", true},
        {"only device newer", "PcVer=2.0\nUeVer=1.1\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=9\n", false},
        {"textually older", "PcVer=10.0\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=9\n", false},
        {"case only", "PcVer=2.0\nUeVer=1.0\nIfVer=1.0\nUpVer=1.00.00\nFileSizes=9\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateFlow::UpdateWanted(std::string("[VersionInfo]\n") + c.file, local), c.ask) << c.name;
    EXPECT_FALSE(UpdateFlow::UpdateWanted("<html>404</html>", local));
}

TEST_F(FlowTest, AutomaticCheckOffWritesAndFetchesNothing)
{
    config->SetUpdateURL("http://127.0.0.1:9/zunewupdate.ini");
    config->SetIsCheckUpdate(0);
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    EXPECT_FALSE(flow.OnCheckTimer());
    EXPECT_FALSE(Exists(t / "update/zuupdate.ini"));
    EXPECT_TRUE(rec.boxes.empty());
}

TEST_F(FlowTest, AutomaticCheckFetchesAsksAndStartsTheUpdaterWithoutArgument)
{
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    WriteFile(
        server.root() + "/u/zunewupdate.ini",
        "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n[PCFiles]\nPC00=pc.zip\n");
    config->SetUpdateURL(server.url("u/zunewupdate.ini"));
    config->SetIsCheckUpdate(1);
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    ASSERT_TRUE(flow.OnCheckTimer());
    CQuvInternetSession session;
    session.agent = "TD GetInfo";
    ASSERT_TRUE(flow.FetchVersionFile(session));
    EXPECT_TRUE(Exists(t / "update/zunewupdate.ini"));
    EXPECT_TRUE(flow.OnCheckDone(0));
    EXPECT_EQ(rec.boxes, std::vector<unsigned>{3011});
    ASSERT_EQ(rec.launches.size(), 1u);
    EXPECT_FALSE(rec.launches[0].second);  // the server file is already in place

    // "No": nothing starts. A failed fetch: no question.
    Recorder no;
    no.answer = IDNO;
    UpdateFlow flow2(config.get(), t.path(), 1, no.hooks());
    ASSERT_TRUE(flow2.OnCheckTimer());
    ASSERT_TRUE(flow2.FetchVersionFile(session));
    EXPECT_TRUE(flow2.OnCheckDone(0));
    EXPECT_TRUE(no.launches.empty());
    EXPECT_FALSE(flow2.OnCheckDone(-1));

    config->SetUpdateURL(server.url("u/missing.ini"));
    UpdateFlow flow3(config.get(), t.path(), 1, no.hooks());
    ASSERT_TRUE(flow3.OnCheckTimer());
    EXPECT_FALSE(flow3.FetchVersionFile(session));
}

// The check's worker may get going only after the main window closed (its
// timer window sets the cancel event and waits for the worker): that cancel
// still ends the fetch, else the program's end waits for the whole transfer.
TEST_F(FlowTest, ACancelBeforeTheWorkerGetsGoingEndsTheCheck)
{
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    WriteFile(server.root() + "/u/zunewupdate.ini",
              "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n");
    config->SetUpdateURL(server.url("u/zunewupdate.ini"));
    config->SetIsCheckUpdate(1);
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    ASSERT_TRUE(flow.OnCheckTimer());
    CQuvCancelEvent cancel;
    CQuvInternetSession session;
    session.agent = "TD GetInfo";
    session.cancel = &cancel;
    cancel.Set();
    EXPECT_FALSE(flow.FetchVersionFile(session));
    EXPECT_FALSE(Exists(t / "update/zunewupdate.ini"));
    EXPECT_FALSE(flow.OnCheckDone(-1));
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_TRUE(rec.launches.empty());
}

// The hand-over file and the version file are there for an updater: when none
// comes, they go; while one runs, they stay.
TEST_F(FlowTest, WhatNoUpdaterReadsIsRemoved)
{
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    WriteFile(server.root() + "/u/newer.ini",
              "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n");
    WriteFile(server.root() + "/u/same.ini",
              "[VersionInfo]\nPcVer=2.0.9.9\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n");
    config->SetIsCheckUpdate(1);
    const std::string handOver = t / "update/zuupdate.ini", version = t / "update/zunewupdate.ini";
    struct Case {
        const char* name;
        const char* file;
        int answer;
        bool starts;
        bool kept;
    } cases[] = {
        {"the user says No", "u/newer.ini", IDNO, true, false},
        {"nothing newer", "u/same.ini", IDYES, true, false},
        {"not fetched", "u/missing.ini", IDYES, true, false},
        {"the updater does not start", "u/newer.ini", IDYES, false, false},
        {"the updater starts", "u/newer.ini", IDYES, true, true},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.answer = c.answer;
        r.starts = c.starts;
        config->SetUpdateURL(server.url(c.file));
        UpdateFlow flow(config.get(), t.path(), 1, r.hooks());
        ASSERT_TRUE(flow.OnCheckTimer()) << c.name;
        ASSERT_TRUE(Exists(handOver)) << c.name;
        CQuvInternetSession session;
        const bool fetched = flow.FetchVersionFile(session);
        flow.OnCheckDone(fetched ? 0 : -1);
        EXPECT_EQ(Exists(handOver), c.kept) << c.name;
        EXPECT_EQ(Exists(version), c.kept) << c.name;
        std::filesystem::remove(handOver);
        std::filesystem::remove(version);
    }

    // The menu item: the hand-over stays for an updater that started only.
    config->SetUpdateURL(server.url("u/newer.ini"));
    for (const bool starts : {false, true}) {
        Recorder r;
        r.starts = starts;
        UpdateFlow flow(config.get(), t.path(), 1, r.hooks());
        flow.OnMenuUpdate();
        EXPECT_EQ(r.launches.size(), 1u);
        EXPECT_EQ(Exists(handOver), starts);
    }

    // An updater runs (started from the menu meanwhile): its files stay.
    std::filesystem::remove(handOver);
    Recorder no;
    no.answer = IDNO;
    UpdateFlow flow(config.get(), t.path(), 1, no.hooks());
    ASSERT_TRUE(flow.OnCheckTimer());
    CQuvInternetSession session;
    ASSERT_TRUE(flow.FetchVersionFile(session));
    kovra::sys::NamedMutex updater("update_Mutex");
    ASSERT_TRUE(updater.held());
    flow.OnCheckDone(0);
    EXPECT_TRUE(Exists(handOver));
    EXPECT_TRUE(Exists(version));
}

TEST_F(FlowTest, AutomaticCheckWithoutAnAddressOnlyTraces)
{
    // As installed: automatic checks on, no address. Five minutes after the
    // start nothing pops up; the menu item still says what is wrong.
    config->SetIsCheckUpdate(1);
    config->SetUpdateURL("");
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    kovra::trace::TraceCapture trace;
    EXPECT_FALSE(flow.OnCheckTimer());
    EXPECT_TRUE(rec.boxes.empty());
    EXPECT_FALSE(Exists(t / "update/zuupdate.ini"));
    EXPECT_TRUE(trace.contains("no update address")) << trace.joined();
    flow.OnMenuUpdate();
    EXPECT_EQ(rec.boxes, std::vector<unsigned>{3003});
}

TEST_F(FlowTest, TheVersionFileIsBoundedAndDecidedOnTheWorker)
{
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    config->SetIsCheckUpdate(1);
    CQuvInternetSession session;

    // 64 MiB offered: the transfer stops at the bound, nothing is kept.
    std::string huge = "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n";
    while (huge.size() < (64u << 20)) huge += "; padding padding padding padding padding padding padding padding\n";
    WriteFile(server.root() + "/u/big.ini", huge);
    config->SetUpdateURL(server.url("u/big.ini"));
    UpdateFlow big(config.get(), t.path(), 1, rec.hooks());
    ASSERT_TRUE(big.OnCheckTimer());
    EXPECT_FALSE(big.FetchVersionFile(session));
    EXPECT_FALSE(big.OnCheckDone(-1));
    EXPECT_FALSE(Exists(t / "update/zunewupdate.ini"));
    EXPECT_FALSE(Exists(t / "update/zunewupdate.ini.ucd"));
    const auto log = server.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_LT(std::atoll(log[0].substr(log[0].rfind(' ') + 1).c_str()), 16LL << 20) << log[0];

    // A usable file: the worker reads and decides; the window thread asks
    // without reading anything (the file may be gone by then).
    WriteFile(server.root() + "/u/zunewupdate.ini",
              "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n");
    config->SetUpdateURL(server.url("u/zunewupdate.ini"));
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    ASSERT_TRUE(flow.OnCheckTimer());
    ASSERT_TRUE(flow.FetchVersionFile(session));
    std::filesystem::remove(t / "update/zunewupdate.ini");
    EXPECT_TRUE(flow.OnCheckDone(0));
    EXPECT_EQ(rec.boxes, std::vector<unsigned>{3011});

    // An unusable file is not kept; the trace says why (the check asks
    // nothing and shows no failure).
    struct Bad {
        const char* text;
        const char* why;
    } bads[] = {
        {"<html>Moved</html>\n", "not an INI text (line 1)"},
        {"[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=0\n",
         "a newer version without FileSizes"},
        {"[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=99999999999999999999\n",
         "FileSizes is too large"},
        {"[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=9\n[PCFiles]\nPC00=../x\n",
         "PC00 is not a safe relative path"},
    };
    for (const auto& b : bads) {
        WriteFile(server.root() + "/u/bad.ini", b.text);
        config->SetUpdateURL(server.url("u/bad.ini"));
        UpdateFlow bad(config.get(), t.path(), 1, rec.hooks());
        ASSERT_TRUE(bad.OnCheckTimer());
        kovra::trace::TraceCapture trace;
        EXPECT_TRUE(bad.FetchVersionFile(session));
        EXPECT_TRUE(trace.contains(std::string("the server's version file is unusable: ") + b.why)) << trace.joined();
        EXPECT_FALSE(bad.OnCheckDone(0)) << b.text;
        EXPECT_FALSE(Exists(t / "update/zunewupdate.ini")) << b.text;
    }
    EXPECT_EQ(rec.boxes.size(), 1u);
}

TEST_F(FlowTest, AutomaticCheckOverFtp)
{
    FtpServer server;
    FtpServer::Options o;
    o.user = "kovra";
    o.password = "Up2Date";
    ASSERT_TRUE(server.Start(o)) << server.error();
    WriteFile(server.root() + "/u/zunewupdate.ini",
              "[VersionInfo]\nPcVer=2.1.0.0\nUeVer=1.0\nIfVer=1.1\nUpVer=1.00.00\nFileSizes=100\n");
    config->SetUpdateURL(server.url("u/zunewupdate.ini", "kovra:Up2Date"));
    config->SetIsCheckUpdate(1);
    UpdateFlow flow(config.get(), t.path(), 1, rec.hooks());
    ASSERT_TRUE(flow.OnCheckTimer());
    // The hand-over carries the address for the updater, password's case kept.
    EXPECT_NE(HandOver().find("UpdateUrl=ftp://kovra:Up2Date@127.0.0.1:"), std::string::npos) << HandOver();
    kovra::trace::TraceCapture trace;
    CQuvInternetSession session;
    ASSERT_TRUE(flow.FetchVersionFile(session));
    EXPECT_TRUE(flow.OnCheckDone(0));
    EXPECT_EQ(rec.boxes, std::vector<unsigned>{3011});
    EXPECT_FALSE(trace.contains("Up2Date"));
}
