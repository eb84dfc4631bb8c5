#include "library/folders.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "library/tests/fakes.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::RecordingEmbedder;
using testing::ScratchDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const fs::path& f : files) out.push_back(f.lexically_relative(root).string());
  return out;
}

TEST(CollectFiles, SkipsHiddenLinksToolFoldersAndNonFilesInPathOrder) {
  ScratchDir dir;
  const fs::path r = dir.path() / ".root";  // the root itself may be hidden
  for (const char* f :
       {"b.md", "A.txt", "sub/c.pdf", "sub-x/d.txt", "sub/deeper/e.html", ".git/x.md", "node_modules/y.md",
        "Target/z.md", "__PYCACHE__/q.md", "$Recycle.Bin/w.md", ".env.md", "image.png", "~$lock.docx", "notes.TXT"})
    write(r / f, "text");
  fs::create_directories(dir.path() / "elsewhere");
  write(dir.path() / "elsewhere/linked.md", "text");
  fs::create_directory_symlink(dir.path() / "elsewhere", r / "link-to-folder");
  fs::create_symlink(dir.path() / "elsewhere/linked.md", r / "link.md");
  ASSERT_EQ(::mkfifo((r / "pipe.txt").c_str(), 0600), 0);

  EXPECT_EQ(relative(prepare::collect_files(r), r),
            (std::vector<std::string>{"A.txt", "b.md", "notes.TXT", "sub/c.pdf", "sub/deeper/e.html", "sub-x/d.txt"}));
  EXPECT_TRUE(prepare::collect_files(dir.path() / "missing").empty());
}

// A bind mount of a folder inside itself makes a loop that no link test
// sees; the walk must still end, listing each file once.
TEST(CollectFiles, BindMountLoopIsEnteredOnce) {
  ScratchDir dir;
  const fs::path r = dir.path() / "root";
  write(r / "a.md", "text");
  fs::create_directories(r / "loop");
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    char status = 'n';
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      (void)!::write(pipefd[1], &status, 1);
      ::_exit(0);
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount(r.c_str(), (r / "loop").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      (void)!::write(pipefd[1], &status, 1);
      ::_exit(0);
    }
    const auto files = prepare::collect_files(r);
    status = char('0' + std::min<size_t>(files.size(), 9));
    (void)!::write(pipefd[1], &status, 1);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  char status = 0;
  const bool got = ::read(pipefd[0], &status, 1) == 1;
  ::close(pipefd[0]);
  int ws = 0;
  ::waitpid(child, &ws, 0);
  ASSERT_TRUE(got);
  if (status == 'n') GTEST_SKIP() << "this machine allows no mount namespace, so the bind-mount loop is not built";
  // The root's own entry is entered once; its copy under loop/ is refused.
  EXPECT_EQ(status, '1');
}

TEST(PathOrder, ComponentsCompareByBytes) {
  EXPECT_TRUE(prepare::path_order_less("/r/a/x", "/r/a-b/x"));
  EXPECT_TRUE(prepare::path_order_less("/r/B.txt", "/r/a.txt"));
  EXPECT_TRUE(prepare::path_order_less("/r/a", "/r/a/b"));
  EXPECT_FALSE(prepare::path_order_less("/r/a", "/r/a"));
}

TEST(SourceLocation, AbsoluteAndNormalWithoutResolvingCase) {
  ScratchDir dir;
  const fs::path keep = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_EQ(prepare::source_location("sub/../notes.md"), (dir.path() / "notes.md").string());
  EXPECT_EQ(prepare::source_location(dir.path() / "./notes.md"), (dir.path() / "notes.md").string());
  EXPECT_NE(prepare::source_location("Notes.md"), prepare::source_location("notes.md"));
  EXPECT_EQ(prepare::source_location(""), "");
  EXPECT_EQ(prepare::source_location(fs::path(std::string("/x/\xff.md"))), "/x/\xff.md");
  fs::current_path(keep);
}

// A reader that fails for names holding "bad".
Result<prepare::PreparedDocument, LibraryError> picky_reader(const fs::path& p) {
  if (p.filename().string().find("bad") != std::string::npos)
    return Err(LibraryError::read(p.string(), "the PDF could not be parsed"));
  return prepare::extract_text(p);
}

TEST(PrepareFolder, SkipsUnreadableFilesAndStopsOnModelErrors) {
  ScratchDir dir;
  const fs::path r = dir.path();
  write(r / "1.txt", "One.");
  write(r / "2-bad.pdf", "%PDF garbage");
  write(r / "3.md", "Three.");
  write(r / "4.txt", "Four.");
  write(r / "5.txt", "Five.");
  {
    RecordingEmbedder model;
    std::vector<std::string> events;
    std::atomic<bool> cancel{false};
    auto done = prepare::prepare_folder(
        r, model, cancel,
        [&](prepare::FolderEvent e) {
          if (auto* p = std::get_if<prepare::FolderEvent::Progress>(&e.value))
            events.push_back("progress " + p->path.filename().string() + " " + std::to_string(p->index) + "/" +
                             std::to_string(p->total));
          else if (auto* s = std::get_if<prepare::FolderEvent::Skipped>(&e.value))
            events.push_back("skipped " + s->error);
          else
            events.push_back("prepared " + std::get<prepare::FolderEvent::Prepared>(e.value).source.title);
        },
        picky_reader);
    ASSERT_TRUE(done.ok());
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0], "progress 1.txt 0/5");
    EXPECT_EQ(events[1], "prepared 1");
    EXPECT_EQ(events[3], "skipped the PDF could not be parsed");  // the file is named beside it
    EXPECT_EQ(events[9], "prepared 5");
  }
  {
    RecordingEmbedder model;
    model.fail_on_call = 3;  // the third good file
    auto got = prepare::prepare_folder_collect(r, model, picky_reader);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "backend error: model fell over");
  }
  {
    RecordingEmbedder model;
    std::atomic<bool> cancel{false};
    size_t prepared = 0;
    auto done = prepare::prepare_folder(
        r, model, cancel,
        [&](prepare::FolderEvent e) {
          if (std::holds_alternative<prepare::FolderEvent::Prepared>(e.value) && ++prepared == 2) cancel = true;
        },
        picky_reader);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().display(), "cancelled");
    EXPECT_EQ(prepared, 2u);
  }
}

// Cancel is honoured inside one large file, between its model calls: the
// run ends with the call under way, not after the file's hundreds.
TEST(PrepareFolder, CancelInsideALargeFile) {
  ScratchDir dir;
  std::string text;
  while (text.size() < (size_t(1) << 20)) text += "The budget for the third quarter moves to Friday's meeting. ";
  write(dir.path() / "a-large.txt", text);
  write(dir.path() / "b-next.txt", "Next.");
  // A model that takes 50 ms a call, and whose user presses Cancel during
  // its third.
  struct SlowEmbedder final : Embedder {
    std::atomic<bool>* cancel = nullptr;
    size_t calls = 0;
    std::chrono::steady_clock::time_point cancelled_at;
    std::string name() const override { return "slow"; }
    size_t dim() const override { return 4; }
    Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
      if (++calls == 3) {
        *cancel = true;
        cancelled_at = std::chrono::steady_clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::vector<std::vector<float>>(items.size(), std::vector<float>{1, 0, 0, 0});
    }
  };
  for (const fs::path& root : {dir.path(), dir.path() / "a-large.txt"}) {
    SCOPED_TRACE(root.filename().string());
    std::atomic<bool> cancel{false};
    SlowEmbedder model;
    model.cancel = &cancel;
    size_t prepared = 0;
    auto done = prepare::prepare_folder(root, model, cancel, [&](prepare::FolderEvent e) {
      prepared += std::holds_alternative<prepare::FolderEvent::Prepared>(e.value);
    });
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, LibraryError::Kind::Cancelled);
    EXPECT_EQ(prepared, 0u);
    EXPECT_EQ(model.calls, 3u);  // of about 60
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopped - model.cancelled_at).count();
    std::printf("cancel to stopped inside a 1 MB file: %lld ms\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 1000);
  }
}

TEST(PrepareFolder, OneFileRoots) {
  ScratchDir dir;
  write(dir.path() / "notes.md", "Notes.");
  write(dir.path() / "photo.png", "png");
  write(dir.path() / "only-images/a.png", "png");
  RecordingEmbedder model;
  struct Case {
    fs::path root;
    std::string outcome;  // the one title, or the error
  };
  const Case cases[] = {
      {dir.path() / "notes.md", "notes"},
      {dir.path() / "photo.png", (dir.path() / "photo.png").string() + " is not a supported file type"},
      {dir.path() / "missing.md",
       "it can't be opened: check that it is still there and that you may read it. Details: No such file or directory "
       "(os error 2)"},
      {dir.path() / "only-images", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    auto got = prepare::prepare_folder_collect(c.root, model);
    std::string outcome = got ? (got->empty() ? "" : got->front().title) : got.error().display();
    EXPECT_EQ(outcome, c.outcome);
    if (got && !got->empty()) {
      EXPECT_EQ(got->front().location, c.root.string());
    }
  }
}

}  // namespace
}  // namespace brindlemark
