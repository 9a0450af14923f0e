#include "App.h"
#include "Resources.h"
#include "WndImpl.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QFontDatabase>
#include <QFile>
#include <QTemporaryDir>

#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

QByteArray Pattern(int n) {
  QByteArray b;
  for (int i = 0; i < n; ++i) b.append(static_cast<char>('a' + i % 26));
  return b;
}

// A file is read whole up to the bound, and only the bound of a larger one.
TEST(TkReadUpTo, RegularFilesUpToTheBound) {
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
TEST(TkReadUpTo, APipeUntilItsEndOrTheBound) {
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
    in.close();   // a writer still blocked on a full pipe ends
    writer.join();
    EXPECT_EQ(got, sent.left(static_cast<qsizetype>(std::min<qint64>(bound, sent.size())))) << "bound " << bound;
  }
}

}  // namespace

namespace {

int ThreadsNamed(const std::string& name) {
  int n = 0;
  QDir tasks("/proc/self/task");
  for (const QString& t : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    std::ifstream in(("/proc/self/task/" + t + "/comm").toStdString());
    std::string comm;
    if (std::getline(in, comm) && comm == name) ++n;
  }
  return n;
}

// A resource file is read whole, whatever its size.
TEST(TkLoadResourceBytes, WholeFiles) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  int id = 48100;
  for (int size : {0, 1, 4095, 70000}) {
    const QString path = dir.filePath(QString("r%1.bin").arg(size));
    {
      QFile out(path);
      ASSERT_TRUE(out.open(QIODevice::WriteOnly));
      out.write(Pattern(size));
    }
    RegisterResourceFile(nullptr, RT_PNG, ++id, path.toStdString());
    const std::vector<unsigned char> got = LoadResourceBytes(FindResource(nullptr, id, RT_PNG));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(got.data()), static_cast<qsizetype>(got.size())),
              Pattern(size))
        << size << " octets";
  }
  RegisterResourceFile(nullptr, RT_PNG, ++id, dir.filePath("missing.png").toStdString());
  EXPECT_TRUE(LoadResourceBytes(FindResource(nullptr, id, RT_PNG)).empty());
}

// The warm-up runs on a thread of its own, once, and is over when
// FinishGuiWarmUp returns; Qt's fonts then work as before.
TEST(TkGuiWarmUp, RunsOnceAndIsOverWhenFinished) {
  StartGuiWarmUp();
  StartGuiWarmUp();
  EXPECT_LE(ThreadsNamed("kovra-warmup"), 1);
  FinishGuiWarmUp();
  FinishGuiWarmUp();
  EXPECT_EQ(ThreadsNamed("kovra-warmup"), 0);
  EnsureGuiApplication();
  EXPECT_FALSE(QFontDatabase::families().isEmpty());
  EXPECT_GT(QFontMetrics(QGuiApplication::font()).height(), 0);
}

}  // namespace
