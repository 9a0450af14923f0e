#include "WndImpl.h"

#include "ReadTestData.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>
#include <thread>

namespace {

// A file is read whole up to the bound, and only the bound of a larger one.
TEST(TkReadUpTo, RegularFilesUpToTheBound)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        int size;
        qint64 bound;
        int expected;
    } const cases[] = {{0, 100, 0}, {10, 100, 10}, {100, 100, 100}, {70000, 65536, 65536}, {5, 1, 1}};
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString("f%1-%2").arg(c.size).arg(c.bound));
        {
            QFile out(path);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(Pattern(c.size));
        }
        QFile in(path);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const QByteArray got = ReadUpTo(in, c.bound);
        EXPECT_EQ(got, Pattern(c.size).left(c.expected)) << c.size << " octets, bound " << c.bound;
    }
}

// What has no size (a pipe) is read in pieces until it ends or the bound is reached.
TEST(TkReadUpTo, APipeUntilItsEndOrTheBound)
{
    for (const qint64 bound : {qint64(1 << 20), qint64(40000)}) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const QByteArray sent = Pattern(50000);
        std::thread writer([&] {
            qsizetype at = 0;
            while (at < sent.size()) {
                const ssize_t n = ::write(fds[1], sent.constData() + at, static_cast<size_t>(sent.size() - at));
                if (n <= 0) break;
                at += n;
            }
            ::close(fds[1]);
        });
        QFile in;
        ASSERT_TRUE(in.open(fds[0], QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        const QByteArray got = ReadUpTo(in, bound);
        in.close();  // a writer still blocked on a full pipe ends
        writer.join();
        EXPECT_EQ(got, sent.left(static_cast<qsizetype>(std::min<qint64>(bound, sent.size())))) << "bound " << bound;
    }
}

}  // namespace
