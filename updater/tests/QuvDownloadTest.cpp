// The download engine against nginx on loopback and, for faults nginx can't
// make, a scripted server of the test's own.
#include "QuvDownload.h"
#include "TestServers.h"

#include "Clock.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

using namespace quvtest;
namespace fs = std::filesystem;

namespace {

// Collects what a download reports, possibly from another thread: progress amounts are summed into
// progressBytes and every other code is appended in arrival order. Tests that wait on progress
// lock m themselves and wait on cv, so the lock and the condition variable are shared with the
// notifier.
struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<EDownloadEvent> codes;
    std::int64_t progressBytes = 0;
    // The returned callback captures this, so the Events object must outlive every download it is
    // handed to.
    CQuvDownload::Notifier notifier()
    {
        return [this](EDownloadEvent c, std::int64_t l) {
            std::lock_guard<std::mutex> lock(m);
            // Only DOWNLOAD_PROGRESS carries a byte count worth keeping. For the other codes l is
            // dropped, so codes holds just the outcomes, e.g. {DOWNLOAD_DONE} after a good run.
            if (c == DOWNLOAD_PROGRESS)
                progressBytes += l;
            else
                codes.push_back(c);
            // Waking every waiter on each event lets a predicate such as progressBytes >= 8000 be
            // checked again after each increment.
            cv.notify_all();
        };
    }
    // Returns a copy taken under the lock, so comparing it cannot race with a notifier thread
    // still pushing.
    std::vector<EDownloadEvent> final()
    {
        std::lock_guard<std::mutex> lock(m);
        return codes;
    }
};

// The session most tests use: 5 s to connect, 10 s of silence while receiving, and an optional
// cancel event. Fields left unset (maxBytes, minBytesPerSecond, speedWindowMs) keep
// CQuvInternetSession's defaults. It is returned by value so a test can change its own copy.
CQuvInternetSession Session(CQuvCancelEvent* cancel = nullptr)
{
    CQuvInternetSession s;
    s.connectTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    s.cancel = cancel;
    return s;
}

// Serves one 300000-byte body twice, under pkg/ and norange/. The tests expect a 206 on a resume
// from pkg/ and a 200 from norange/. target is the download's destination in a fresh local folder.
class NginxDownload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A server that fails to start ends SetUp with its reason, and gtest then skips the test
        // body.
        ASSERT_TRUE(server.Start()) << server.error();
        body = Pattern(300000, 3);
        WriteFile(server.root() + "/pkg/pc.bin", body);
        WriteFile(server.root() + "/norange/pc.bin", body);
        // The partial file is CQuvDownload::TemporaryPath(target). The scripted tests below show
        // it is the target name with ".ucd" appended.
        target = local / "pc.bin";
    }
    NginxServer server;
    TempFolder local;
    std::string body;
    std::string target;
};

}  // namespace

TEST_F(NginxDownload, FreshDownloadLandsAtTheTargetAndLeavesNoTemporaryFile)
{
    Events ev;
    CQuvDownload d(ev.notifier());
    // stats().error is printed only when the assertion fails, giving the downloader's reason.
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), Session(), target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));
    // Exactly one outcome code and progress adding up to the body's size mean each byte was
    // reported once and nothing else was signalled.
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_DONE});
    EXPECT_EQ(ev.progressBytes, static_cast<std::int64_t>(body.size()));
}

TEST_F(NginxDownload, PartialFileIsContinuedWithARangeAndNothingIsFetchedTwice)
{
    // A partial file holding the body's first third, so the run must ask for bytes from 100000 on.
    WriteFile(CQuvDownload::TemporaryPath(target), body.substr(0, 100000));
    Events ev;
    CQuvDownload d(ev.notifier());
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), Session(), target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_EQ(d.stats().resumedFrom, 100000);
    // bytesReceived counts only this run's bytes: 300000 - 100000 = 200000.
    EXPECT_EQ(d.stats().bytesReceived, static_cast<std::int64_t>(body.size()) - 100000);
    EXPECT_EQ(d.stats().lastStatus, 206);
    // Exactly one request is expected, with no probe before the resume and no second fetch after
    // it. The log line shows the status followed by the quoted Range header.
    const auto log = server.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("206 \"bytes=100000-\""), std::string::npos) << log[0];
}

TEST_F(NginxDownload, ServerWithoutRangesRewritesThePartialFileFromItsStart)
{
    // The partial file holds other bytes than the server's: a 200 replaces
    // them (the whole file, within a bound of its size).
    WriteFile(CQuvDownload::TemporaryPath(target), std::string(100000, 'x'));
    CQuvInternetSession s = Session();
    // The bound equals the body's size. A 200 that replaces the partial file is counted on its
    // own: 300000 fits, while 100000 kept plus 300000 would not.
    s.maxBytes = static_cast<std::int64_t>(body.size());
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("norange/pc.bin"), s, target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_EQ(d.stats().lastStatus, 200);
}

TEST_F(NginxDownload, MissingFileIsAConnectionErrorAndNothingIsStored)
{
    Events ev;
    CQuvDownload d(ev.notifier());
    // A 404 counts as a connection error, not a file error.
    EXPECT_FALSE(d.Download(server.url("pkg/missing.bin"), Session(), target));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_CONNECT_ERROR});
    EXPECT_FALSE(Exists(target));
    // The partial file must not be created before an answer worth storing arrives.
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));  // not even an empty one

    // With a partial file, the 404 page is not appended to it either.
    WriteFile(CQuvDownload::TemporaryPath(target), "partial");
    // The same CQuvDownload object is used for a second Download call.
    EXPECT_FALSE(d.Download(server.url("pkg/missing.bin"), Session(), target));
    EXPECT_EQ(ReadFile(CQuvDownload::TemporaryPath(target)), "partial");
}

TEST_F(NginxDownload, RangeNotSatisfiableStartsOverFromZero)
{
    // A partial file as long as the whole (or longer): nginx answers 416.
    WriteFile(CQuvDownload::TemporaryPath(target), std::string(body.size() + 10, 'y'));
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), Session(), target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    // Two requests: the ranged one answered 416, then one without a Range header ("-" in the log)
    // answered 200.
    const auto log = server.AccessLog(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find(" 416 "), std::string::npos) << log[0];
    EXPECT_NE(log[1].find(" 200 \"-\""), std::string::npos) << log[1];
}

TEST_F(NginxDownload, FailedRenameIsAFailure)
{
    // The target is a folder with a file in it, so renaming the finished temporary file onto it
    // fails.
    fs::create_directories(target + "/occupied");  // a non-empty folder can't be replaced
    // The retry delay is static and shared by every later test. It is set to 0 so the failure
    // comes at once, then put back to 1000. The check between them must stay an EXPECT, because an
    // ASSERT would return before the value is restored.
    CQuvDownload::SetRenameRetryMs(0);
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pkg/pc.bin"), Session(), target));
    CQuvDownload::SetRenameRetryMs(1000);
    // A single FILE_ERROR, with no DONE before it, although every byte arrived.
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_FILE_ERROR});
    // The complete data stays in the temporary file.
    EXPECT_EQ(ReadFile(CQuvDownload::TemporaryPath(target)), body);
}

// A partial file that is not a regular file of ours alone is never written
// through, whether the server honours ranges or sends the whole file: its
// name goes, the download starts afresh in a new file, and the trace says so.
TEST_F(NginxDownload, APartialFileThatIsNotOursAloneIsNeverWrittenThrough)
{
    // The file a link points to. It must come through every case untouched.
    TempFolder outside;
    // If the downloader followed a link and resumed, it would append to these 100000 bytes and
    // change outside/file.
    const std::string first = body.substr(0, 100000);  // what a resume would continue
    const std::string partial = CQuvDownload::TemporaryPath(target);
    struct Case {
        const char* name;
        // make creates the partial path in one way. An ASSERT inside it ends only the lambda, but
        // the failure is still recorded.
        std::function<void()> make;
        // The same wording is expected in stats().startedAfresh and in the trace line.
        const char* said;
    } cases[] = {
        {"a hard link to a file elsewhere", [&] { ASSERT_EQ(::link((outside / "file").c_str(), partial.c_str()), 0); },
         "a file with 2 links"},
        {"a symbolic link to a file elsewhere",
         [&] { ASSERT_EQ(::symlink((outside / "file").c_str(), partial.c_str()), 0); }, "a symbolic link"},
        {"a dangling symbolic link",
         [&] { ASSERT_EQ(::symlink((outside / "made-through-the-link").c_str(), partial.c_str()), 0); },
         "a symbolic link"},
        {"a FIFO nobody writes to", [&] { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }, "not a regular file"},
        {"an empty folder", [&] { ASSERT_TRUE(fs::create_directory(partial)); }, "a folder"},
    };
    // Each case runs against the ranged and the non-ranged folder: 5 × 2 = 10 downloads, all of
    // which the access-log check after the loop covers.
    for (const char* folder : {"pkg", "norange"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(folder) + ": " + c.name);
            // Removing the previous round's download leaves only what make creates at the partial
            // path.
            fs::remove(target);
            // Rewritten every round, so the hard-link case always has a target and each round
            // starts from the same bytes.
            WriteFile(outside / "file", first);
            c.make();
            // A capture per round holds only this download's trace.
            kovra::trace::TraceCapture trace;
            CQuvDownload d;
            ASSERT_TRUE(d.Download(server.url(std::string(folder) + "/pc.bin"), Session(), target)) << d.stats().error;
            EXPECT_EQ(ReadFile(target), body);
            // symlink_status does not follow links, so a dangling link still left behind would
            // count as existing.
            EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
            // The file elsewhere keeps its bytes and its single link.
            EXPECT_EQ(ReadFile(outside / "file"), first);
            struct stat st {};
            ASSERT_EQ(::stat((outside / "file").c_str(), &st), 0);
            // A link count back at 1 shows that the hard link's name was removed rather than the
            // file written through it.
            EXPECT_EQ(st.st_nlink, 1u);
            // A dangling link must not have been used to create the file it names.
            EXPECT_FALSE(Exists(outside / "made-through-the-link"));
            // Every case starts from byte 0, even on the ranged folder.
            EXPECT_EQ(d.stats().resumedFrom, 0);
            EXPECT_EQ(d.stats().startedAfresh, c.said);
            EXPECT_TRUE(trace.contains(partial + " was " + c.said + ": removed, the download starts afresh"))
                << trace.joined();
        }
    }
    // Nothing asked for a range: every download started from the first byte.
    for (const auto& l : server.AccessLog(10)) EXPECT_NE(l.find(" \"-\" "), std::string::npos) << l;

    // A folder with something in it is not emptied: the download fails with the reason.
    WriteFile(partial + "/inside", "kept");
    // The last case left an empty folder at the partial path, and a file has just been put inside
    // it.
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pkg/pc.bin"), Session(), target));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_FILE_ERROR});
    // Besides the code, the reason names the folder that could not be removed.
    EXPECT_NE(d.stats().error.find("is a folder and can't be removed"), std::string::npos) << d.stats().error;
    EXPECT_EQ(ReadFile(partial + "/inside"), "kept");
}

// Root's download does not continue a partial file that another user
// made, nor one that is a device.
TEST_F(NginxDownload, AsRootAnotherUsersPartialFileOrADeviceIsNotContinued)
{
    // Changing a file's owner and creating a device need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, mknod)";
    const std::string partial = CQuvDownload::TemporaryPath(target);
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* said;
    } cases[] = {
        {"a file of user 65534",
         [&] {
             WriteFile(partial, body.substr(0, 100000));
             // The partial file's content fits a resume, but its owner is another uid.
             ASSERT_EQ(::chown(partial.c_str(), 65534, 65534), 0);
         },
         "a file of user 65534"},
        {"a character device (as /dev/null)",
         [&] { ASSERT_EQ(::mknod(partial.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(target);
        c.make();
        CQuvDownload d;
        ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), Session(), target)) << d.stats().error;
        EXPECT_EQ(ReadFile(target), body);
        EXPECT_EQ(d.stats().startedAfresh, c.said);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The finished file belongs to root, so it was written afresh and not made by renaming the
        // other user's file.
        EXPECT_EQ(st.st_uid, 0u);
    }
}

// Refused schemes include one with no scheme at all and an empty address. Each is rejected before
// any notification, and no "x.ucd" is created.
TEST(Download, AddressesOtherThanHttpOrFtpAreRefusedWithoutNotification)
{
    TempFolder local;
    for (const char* url : {"ftps://127.0.0.1/x", "gopher://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", ""}) {
        Events ev;
        CQuvDownload d(ev.notifier());
        EXPECT_FALSE(d.Download(url, Session(), local / "x")) << url;
        EXPECT_TRUE(ev.final().empty()) << url;
        EXPECT_FALSE(Exists(local / "x.ucd")) << url;
    }
}

TEST(Download, UnopenableTemporaryFileIsAFileError)
{
    TempFolder local;
    Events ev;
    CQuvDownload d(ev.notifier());
    // The folder for the temporary file does not exist. The test expects a file error rather than
    // any connection outcome from the address.
    EXPECT_FALSE(d.Download("http://127.0.0.1:9/x", Session(), local / "no/such/folder/x"));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_FILE_ERROR});
}

TEST(Download, RefusedConnectionAndServerErrorAreConnectionErrors)
{
    TempFolder local;
    // The handler receives each request's head and its socket, and answers every request with a
    // 500.
    ScriptedServer server([](const std::string&, int fd) {
        ScriptedServer::SendAll(fd, "HTTP/1.1 500 Oops\r\nContent-Length: 5\r\nConnection: close\r\n\r\nerror");
    });
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("x"), Session(), local / "x"));
    EXPECT_FALSE(Exists(local / "x"));
    EXPECT_FALSE(Exists(local / "x.ucd"));
    // The port is read before Stop so that the second download aims at a port where nobody
    // listens.
    const int port = server.port();
    server.Stop();
    // Nobody listens there any more.
    CQuvDownload d2(ev.notifier());
    EXPECT_FALSE(d2.Download("http://127.0.0.1:" + std::to_string(port) + "/x", Session(), local / "y"));
    // ev is shared by d and d2, so codes holds one outcome from each failed download.
    EXPECT_EQ(ev.final(), (std::vector<EDownloadEvent>{DOWNLOAD_CONNECT_ERROR, DOWNLOAD_CONNECT_ERROR}));
}

TEST(Download, ConnectionResetKeepsWhatArrivedAndTheNextRunResumes)
{
    TempFolder local;
    const std::string body = Pattern(50000, 9);
    std::atomic<int> calls{0};
    // calls counts connections. Only the first one gets 20000 of the 50000 bytes and then a reset.
    ScriptedServer server([&](const std::string& head, int fd) {
        if (calls++ == 0) {
            // Half the body, then a reset.
            ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body.substr(0, 20000));
            // A reset in the middle of the body is expected to end as DOWNLOAD_REQUEST_ERROR, with
            // the bytes that arrived kept in the .ucd file.
            ScriptedServer::Reset(fd);
            return;
        }
        // RangeStart gives the Range header's start and is negative when the header is absent. The
        // ASSERT ends only the handler.
        const long long from = ScriptedServer::RangeStart(head);
        ASSERT_EQ(from, 20000);
        ScriptedServer::SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 20000-" +
                                        std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                        "\r\nContent-Length: " + std::to_string(body.size() - 20000) +
                                        "\r\nConnection: close\r\n\r\n" + body.substr(20000));
    });
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pc.bin"), Session(), local / "pc.bin"));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_REQUEST_ERROR});
    EXPECT_EQ(ReadFile(local / "pc.bin.ucd"), body.substr(0, 20000));

    CQuvDownload again;
    ASSERT_TRUE(again.Download(server.url("pc.bin"), Session(), local / "pc.bin")) << again.stats().error;
    EXPECT_EQ(ReadFile(local / "pc.bin"), body);
    // Only the missing part travels on the second run: 50000 - 20000 = 30000.
    EXPECT_EQ(again.stats().bytesReceived, static_cast<std::int64_t>(body.size()) - 20000);
}

TEST(Download, PartialAnswerThatStartsElsewhereIsNotAppended)
{
    TempFolder local;
    const std::string body = Pattern(4000, 1);
    ScriptedServer server([&](const std::string& head, int fd) {
        // Every ranged request gets a 206 whose Content-Range starts at 0 instead of the 1000
        // asked for. The downloader must not append it and must ask again without a range, which
        // makes the two requests counted at the end.
        if (ScriptedServer::RangeStart(head) >= 0) {
            // Asked for bytes from 1000 on, but sends them from 0.
            ScriptedServer::SendAll(fd,
                                    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-3999/4000\r\n"
                                    "Content-Length: 4000\r\nConnection: close\r\n\r\n" +
                                        body);
        } else {
            ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nConnection: close\r\n\r\n" + body);
        }
    });
    WriteFile(local / "f.bin.ucd", body.substr(0, 1000));
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("f.bin"), Session(), local / "f.bin")) << d.stats().error;
    EXPECT_EQ(ReadFile(local / "f.bin"), body);
    EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(Download, SlowServerCancelledThenResumed)
{
    TempFolder local;
    const std::string body = Pattern(30000, 5);
    // The handler needs the server's stopping flag, but it cannot name server inside that object's
    // own initializer. self is filled in right after construction, before any connection can reach
    // the handler.
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](const std::string& head, int fd) {
        const long long from = ScriptedServer::RangeStart(head);
        if (from < 0) {
            // The 200 announces 30000 bytes but sends 8000, then keeps the connection open.
            ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 30000\r\n\r\n" + body.substr(0, 8000));
            // Then nothing, until the client goes away or the test ends.
            for (int i = 0; i < 1000 && !self->stopping(); ++i) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10) > 0) break;
            }
            return;
        }
        // The resume is answered from the asked offset up to the last byte, 29999.
        ScriptedServer::SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                        "-29999/30000\r\nContent-Length: " + std::to_string(30000 - from) +
                                        "\r\nConnection: close\r\n\r\n" + body.substr(static_cast<std::size_t>(from)));
    });
    self = &server;
    CQuvCancelEvent cancel;
    Events ev;
    // Runs the download on its own thread. The last argument to Start is called with the result.
    CQuvDownloadThread worker;
    // The flag starts true, so a false result can only come from the callback.
    std::atomic<bool> result{true};
    worker.Start(server.url("slow.bin"), Session(&cancel), local / "slow.bin", ev.notifier(),
                 [&](bool ok) { result = ok; });
    {
        std::unique_lock<std::mutex> lock(ev.m);
        // Waiting for all 8000 bytes to be reported means the .ucd file holds exactly them when
        // the cancel comes.
        ASSERT_TRUE(ev.cv.wait_for(lock, std::chrono::seconds(20), [&] { return ev.progressBytes >= 8000; }));
    }
    worker.Cancel();  // sets the event and joins
    EXPECT_FALSE(worker.Running());
    EXPECT_FALSE(result.load());
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_CANCELLED});
    EXPECT_EQ(ReadFile(local / "slow.bin.ucd"), body.substr(0, 8000));

    CQuvDownload again;
    ASSERT_TRUE(again.Download(server.url("slow.bin"), Session(&cancel), local / "slow.bin")) << again.stats().error;
    EXPECT_EQ(ReadFile(local / "slow.bin"), body);
    // resumedFrom of 8000 shows that the cancelled run kept its partial file for this one.
    EXPECT_EQ(again.stats().resumedFrom, 8000);
}

TEST(Download, OffsetsBeyondFourGigabytesAreAskedAndWritten)
{
    TempFolder local;
    // 5000000000 is above 2^32, so an offset cut to 32 bits would become 705032704 and get the 400
    // below.
    const long long big = 5'000'000'000LL;
    ScriptedServer server([&](const std::string& head, int fd) {
        const long long from = ScriptedServer::RangeStart(head);
        // Any Range start other than 5000000000, including none, is refused with a 400.
        if (from != big) {
            ScriptedServer::SendAll(fd, "HTTP/1.1 400 Bad\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        ScriptedServer::SendAll(fd,
                                "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5000000000-5000000009/5000000010"
                                "\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
    });
    // A sparse partial file of 5 GB.
    const std::string temp = local / "big.bin.ucd";
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Extends the file to 5000000000 bytes without writing any data.
    ASSERT_EQ(::ftruncate(fd, big), 0);
    ::close(fd);
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("big.bin"), Session(), local / "big.bin")) << d.stats().error;
    struct stat st {};
    ASSERT_EQ(::stat((local / "big.bin").c_str(), &st), 0);
    // 5000000000 kept plus 10 received.
    EXPECT_EQ(st.st_size, big + 10);
    std::ifstream in(local / "big.bin", std::ios::binary);
    in.seekg(big);
    std::string tail(10, '\0');
    in.read(tail.data(), 10);
    EXPECT_EQ(tail, "0123456789");
}

// ---- bounds ---------------------------------------------------------------------------

TEST_F(NginxDownload, AFileBeyondTheBoundIsRefusedBeforeItsBodyAndNothingIsKept)
{
    // nginx declares the size: the answer is refused before its body.
    WriteFile(server.root() + "/pkg/huge.ini", Pattern(64u << 20, 1));
    CQuvInternetSession s = Session();
    // The bound is 256 KiB against a 64 MiB file whose size nginx declares.
    s.maxBytes = 256 * 1024;
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pkg/huge.ini"), s, target));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_LIMIT_ERROR});
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));
    const auto log = server.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    // What nginx managed to send before the client closed, far below the file.
    const long long sent = std::atoll(log[0].substr(log[0].rfind(' ') + 1).c_str());
    EXPECT_LT(sent, 16LL << 20) << log[0];

    // A file within the bound arrives.
    s.maxBytes = static_cast<std::int64_t>(body.size());
    CQuvDownload ok;
    EXPECT_TRUE(ok.Download(server.url("pkg/pc.bin"), s, target)) << ok.stats().error;
}

TEST(Download, AnUndeclaredBodyStopsAtTheBound)
{
    // No size announced (the end is the connection's end): the transfer stops
    // when the bound is passed, not when the server is done.
    TempFolder local;
    std::atomic<long long> offered{0};
    // No Content-Length is sent, so only the bytes actually received can be checked against the
    // bound.
    ScriptedServer server([&](const std::string&, int fd) {
        if (!ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        const std::string chunk(64 * 1024, 'v');
        // 512 chunks of 64 KiB make at most 32 MiB. offered counts only chunks that were fully
        // sent.
        for (int i = 0; i < 512; ++i) {  // 32 MiB at most
            if (!ScriptedServer::SendAll(fd, chunk)) break;
            offered += static_cast<long long>(chunk.size());
        }
    });
    CQuvInternetSession s = Session();
    s.maxBytes = 256 * 1024;
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("zunewupdate.ini"), s, local / "v.ini"));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_LIMIT_ERROR});
    // No more than 262144 bytes were reported before the stop.
    EXPECT_LE(ev.progressBytes, 256 * 1024);
    EXPECT_FALSE(Exists(local / "v.ini"));
    EXPECT_FALSE(Exists(local / "v.ini.ucd"));
    // Stopping first lets the handler finish before offered is read.
    server.Stop();
    EXPECT_LT(offered.load(), 32LL << 20);
}

TEST_F(NginxDownload, AServerBelowThePaceIsLeftAfterTheWindow)
{
    // nginx sends 3 bytes a second; the clock of the pace is moved on by hand
    // past the default window (1 KB/s over 30 s).
    WriteFile(server.root() + "/trickle/zunewupdate.ini", std::string(10 * 1024, 'x'));
    // While scoped lives, the pace check reads this clock, so it can be moved 31 s ahead without
    // waiting.
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    CQuvCancelEvent cancel;
    Events ev;
    std::atomic<bool> done{false}, result{true};
    CQuvDownloadThread worker;
    worker.Start(server.url("trickle/zunewupdate.ini"), Session(&cancel), target, ev.notifier(), [&](bool ok) {
        result = ok;
        done = true;
    });
    {
        std::unique_lock<std::mutex> lock(ev.m);
        // Time is moved on only after the first progress, once the transfer has really begun.
        ASSERT_TRUE(ev.cv.wait_for(lock, std::chrono::seconds(20), [&] { return ev.progressBytes > 0; }));
    }
    clock.advance(std::chrono::seconds(31));
    // The next sign of life of the transfer ends it (it would otherwise take an hour).
    for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool endedByItself = done.load();
    // A transfer still running is cancelled so that Join returns and the test fails on the checks
    // below instead of hanging.
    if (!endedByItself) cancel.Set();
    worker.Join();
    EXPECT_TRUE(endedByItself);
    EXPECT_FALSE(result.load());
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_LIMIT_ERROR});
    EXPECT_FALSE(Exists(target));
    EXPECT_TRUE(Exists(CQuvDownload::TemporaryPath(target)));  // kept for a resume
}

TEST(Download, AServerThatKeepsSendingBelowThePaceEndsAfterTheWindow)
{
    // A byte every 20 ms: never quiet long enough for the receive time-out,
    // but below the pace asked (100 B/s over a window shortened to 1 s).
    TempFolder local;
    ScriptedServer* self = nullptr;
    ScriptedServer server([&](const std::string&, int fd) {
        ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
        // One byte, then up to 20 ms of waiting. The socket turning readable, as on the client's
        // close, ends the handler.
        for (int i = 0; i < 100000 && !self->stopping(); ++i) {
            if (!ScriptedServer::SendAll(fd, "x")) return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return;
        }
    });
    self = &server;
    CQuvInternetSession s = Session();
    // 100 B/s over 1 s. One byte per 20 ms or more is at most 50 B/s, below that pace. The 60 s
    // receive time-out never fires, so only the pace can end the transfer.
    s.minBytesPerSecond = 100;
    s.speedWindowMs = 1000;
    s.receiveTimeoutMs = 60000;
    const auto start = std::chrono::steady_clock::now();
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("p.bin"), s, local / "p.bin"));
    // Ending well within 10 s shows the pace window stopped it, not any time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_LIMIT_ERROR}) << d.stats().error;
    EXPECT_TRUE(Exists(local / "p.bin.ucd"));  // what arrived stays for a resume
    server.Stop();
}

// ---- FTP --------------------------------------------------------------------------------

namespace {

// The server is started by each test through Start, so a test can pass its options first. Tests
// that start their own servers leave this one and body unused.
class FtpDownload : public ::testing::Test {
protected:
    void Start(const FtpServer::Options& o = {})
    {
        ASSERT_TRUE(server.Start(o)) << server.error();
        body = Pattern(300000, 4);
        WriteFile(server.root() + "/pkg/pc.bin", body);
        target = local / "pc.bin";
    }
    // Commands are compared as whole lines, so "REST 100000" does not match "REST 1000".
    bool Sent(const std::string& command)
    {
        for (const auto& c : server.Commands())
            if (c == command) return true;
        return false;
    }
    FtpServer server;
    TempFolder local;
    std::string body, target;
};

}  // namespace

TEST_F(FtpDownload, AnonymousDownloadInPassiveMode)
{
    Start();
    Events ev;
    CQuvDownload d(ev.notifier());
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), Session(), target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_DONE});
    EXPECT_EQ(ev.progressBytes, static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(Sent("USER anonymous"));
    EXPECT_TRUE(Sent("RETR pc.bin"));
    // Passive mode only: EPSV or PASV, and neither of the active commands.
    EXPECT_TRUE(Sent("EPSV") || Sent("PASV"));
    EXPECT_FALSE(Sent("PORT") || Sent("EPRT"));
}

TEST_F(FtpDownload, PartialFileIsContinuedWithRest)
{
    Start();
    WriteFile(CQuvDownload::TemporaryPath(target), body.substr(0, 100000));
    // A bound of exactly the file's size: the server announces the whole
    // file (FTP's SIZE), the rest fits.
    CQuvInternetSession s = Session();
    // The size SIZE announces is 300000, which equals the bound, and only 200000 of it has to
    // travel.
    s.maxBytes = static_cast<std::int64_t>(body.size());
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin"), s, target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_EQ(d.stats().resumedFrom, 100000);
    EXPECT_EQ(d.stats().bytesReceived, static_cast<std::int64_t>(body.size()) - 100000);
    // The partial file's length is sent as the REST offset.
    EXPECT_TRUE(Sent("REST 100000"));
}

TEST_F(FtpDownload, WithoutRestOrBeyondTheEndTheFileIsFetchedWhole)
{
    struct Case {
        const char* name;
        bool noRest;
        std::size_t partial;
    } cases[] = {
        {"server without REST", true, 100000},
        {"partial file longer than the file", false, 300010},
    };
    for (const auto& c : cases) {
        FtpServer::Options o;
        o.noRest = c.noRest;
        FtpServer one;
        ASSERT_TRUE(one.Start(o)) << one.error();
        // The fixture's Start is not called here, so body is still empty on the first case and is
        // filled with the same pattern.
        WriteFile(one.root() + "/pc.bin", body.empty() ? (body = Pattern(300000, 4)) : body);
        // f1 and f2 keep the two cases' files apart.
        const std::string t = local / (std::string("f") + (c.noRest ? "1" : "2"));
        // A partial file of 'y' bytes: either it cannot be continued, or at 300010 bytes it lies
        // past the file's end. In both cases the whole file must replace it.
        WriteFile(CQuvDownload::TemporaryPath(t), std::string(c.partial, 'y'));
        CQuvDownload d;
        ASSERT_TRUE(d.Download(one.url("pc.bin"), Session(), t)) << c.name << ": " << d.stats().error;
        EXPECT_EQ(ReadFile(t), body) << c.name;
    }
}

TEST_F(FtpDownload, UserAndPasswordFromTheAddressNeverInALog)
{
    FtpServer::Options o;
    o.user = "kovra";
    // The password holds '/' and '@', which the address carries percent-encoded as %2F and %40.
    o.password = "Se/cr@t";
    Start(o);
    kovra::trace::TraceCapture trace;
    CQuvDownload d;
    ASSERT_TRUE(d.Download(server.url("pkg/pc.bin", "kovra:Se%2Fcr%40t"), Session(), target)) << d.stats().error;
    EXPECT_EQ(ReadFile(target), body);
    EXPECT_TRUE(Sent("USER kovra"));

    // A wrong password: no connection, and the password shows nowhere.
    Events ev;
    CQuvDownload wrong(ev.notifier());
    // A wrong password ends as a connection error, and no partial file is made.
    EXPECT_FALSE(wrong.Download(server.url("pkg/pc.bin", "kovra:Wr0ngPass"), Session(), local / "w.bin"));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_CONNECT_ERROR});
    EXPECT_FALSE(Exists(local / "w.bin.ucd"));
    // Each secret, raw or encoded, must appear in neither download's error nor anywhere in the
    // trace.
    for (const std::string& secret : {"Se/cr@t", "Se%2Fcr%40t", "Wr0ngPass"}) {
        EXPECT_EQ(d.stats().error.find(secret), std::string::npos);
        EXPECT_EQ(wrong.stats().error.find(secret), std::string::npos) << wrong.stats().error;
        EXPECT_FALSE(trace.contains(secret));
    }
}

TEST_F(FtpDownload, MissingFileIsAConnectionErrorAndNothingIsStored)
{
    Start();
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pkg/missing.bin"), Session(), target));
    EXPECT_EQ(ev.final(), std::vector<EDownloadEvent>{DOWNLOAD_CONNECT_ERROR});
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));
}

TEST_F(FtpDownload, TheSameBoundsAsOverHttp)
{
    FtpServer::Options o;
    // The server sends 3 bytes a second.
    o.bytesPerSecond = 3;
    Start(o);
    // Too large: refused at its announced size.
    CQuvInternetSession big = Session();
    // The bound is 1000 bytes against the 300000 that SIZE announces.
    big.maxBytes = 1000;
    Events ev;
    CQuvDownload d(ev.notifier());
    EXPECT_FALSE(d.Download(server.url("pkg/pc.bin"), big, target));
    EXPECT_FALSE(Exists(CQuvDownload::TemporaryPath(target)));
    // Too slow: 3 bytes a second against 1 KB/s over a window shortened to 1 s.
    CQuvInternetSession slow = Session();
    // Only the window is shortened. The pace stays at the session's default.
    slow.speedWindowMs = 1000;
    const auto start = std::chrono::steady_clock::now();
    CQuvDownload d2(ev.notifier());
    EXPECT_FALSE(d2.Download(server.url("pkg/pc.bin"), slow, target));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    // Both downloads report to the same ev, one limit error each.
    EXPECT_EQ(ev.final(), (std::vector<EDownloadEvent>{DOWNLOAD_LIMIT_ERROR, DOWNLOAD_LIMIT_ERROR}));
}
