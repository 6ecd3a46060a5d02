// A log folder that is missing or cannot take the file: nothing is logged,
// nothing fails, the stream runs; once the folder is usable the next lines
// arrive. Tests run as root, where permissions stop no write, so the folder
// is made unusable by its shape instead.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/faults/support.h"

namespace fs = std::filesystem;
using namespace faults;
using namespace std::chrono_literals;

namespace {

struct Layout {
  const char* name;
  void (*spoil)(const fs::path& logs);  // logs: HOME/.local/state/halvex
  void (*mend)(const fs::path& logs);
};
void PrintTo(const Layout& f, std::ostream* os) { *os << f.name; }

const Layout kLayouts[] = {
    // A missing folder is made (log_test), so the folder's name is taken by a file.
    // The path's parent is a file.
    {"LogsIsAFile",
     [](const fs::path& logs) {
       fs::create_directories(logs.parent_path());
       std::ofstream(logs) << "";
     },
     [](const fs::path& logs) {
       fs::remove(logs);
       fs::create_directories(logs);
     }},
    // The file's name is taken by a folder.
    {"LogFileIsAFolder", [](const fs::path& logs) { fs::create_directories(logs / "HalvexOFX.log"); },
     [](const fs::path& logs) { fs::remove(logs / "HalvexOFX.log"); }},
};

// Every file and folder under dir, with its size for files.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string item = e.path().string();
    if (e.is_regular_file()) item += " " + std::to_string(e.file_size());
    out.push_back(item);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int descriptorsOn(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const fs::path target = fs::read_symlink(e.path(), ec);
    n += !ec && target == file;
  }
  return n;
}

bool gLogTouched = false;

class LogFolder : public FaultTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    // qzLog keeps the first file it opens for the life of the process.
    if (gLogTouched) GTEST_SKIP() << "the log opens once per process: run each case on its own (ctest does)";
    gLogTouched = true;
    char tmpl[] = "/tmp/halvex-faults-log-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    home = tmpl;
    logs = home / ".local/state/halvex";
    GetParam().spoil(logs);
    spoilt = tree(home);
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    FaultTest::SetUp();
  }
  void TearDown() override {
    if (home.empty()) return;
    // The file that finally opened stays open for the life of the process.
    EXPECT_EQ(descriptorsOn(logs / "HalvexOFX.log"), 1);
    base.fds += 1;
    FaultTest::TearDown();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  fs::path home, logs;
  std::vector<std::string> spoilt;  // the folder as the case left it
};

TEST_P(LogFolder, NothingIsLoggedNothingFailsAndLinesComeOnceItIsThere) {
  auto engine = std::make_unique<StreamEngine>();
  const unsigned port = engine->port();
  ASSERT_NE(port, 0u);
  std::vector<Picture> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(movingPicture(320, 180, i));
  TestReceiver r(port);
  ASSERT_TRUE(waitUntil([&] { return engine->hasClients(); }));  // no log line to wait for
  play(*engine, pictures, 5);
  Render renamed;
  renamed.name = "Fault Bay 2";
  play(*engine, pictures, 3, renamed);
  ASSERT_TRUE(r.waitFrames(8));
  const auto ms = r.messages();
  EXPECT_EQ(metadataCount(ms), 2u);
  EXPECT_EQ(ms[0].type, StreamEventType::Metadata);
  EXPECT_EQ(r.error(), "");
  // Lines attempted so far: listening, connected, encoder, two adverts.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tree(home), spoilt);

  GetParam().mend(logs);
  const std::string file = (logs / "HalvexOFX.log").string();
  TestReceiver joiner(port);
  ASSERT_TRUE(waitUntil([&] { return readText(file).find("HALVEX: client connected (fd ") != std::string::npos; }));
  play(*engine, {movingPicture(640, 360, 0)}, 1);
  ASSERT_TRUE(joiner.waitFrames(1));
  ASSERT_TRUE(r.waitFrames(9));

  destroyWithin(engine);
  EXPECT_TRUE(r.waitClosed());
  EXPECT_TRUE(joiner.waitClosed());
  // Only what came after; an advert of before may have been late.
  std::vector<std::string> lines;
  int adverts = 0;
  {
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("HALVEX: bonjour ", 0) == 0)
        ++adverts;
      else
        lines.push_back(l);
    }
  }
  // Both receivers go with the stream, the one of before too.
  ASSERT_EQ(lines.size(), 4u) << readText(file);
  EXPECT_EQ(lines[0].rfind("HALVEX: client connected (fd ", 0), 0u);
  EXPECT_EQ(lines[1], "HALVEX: encoder 640x360 rec709 8.0 Mb/s");
  EXPECT_EQ(lines[2].rfind("HALVEX: client gone: server stopped (fd ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("HALVEX: client gone: server stopped (fd ", 0), 0u) << lines[3];
  EXPECT_GE(adverts, 1) << "the new size's advertisement";
}

INSTANTIATE_TEST_SUITE_P(Faults, LogFolder, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
