// What the user reads when something goes wrong: each text names the file
// or device it is about and what to do, and the library's or system's own
// words come only after "Details:", never alone.
#include <gtest/gtest.h>

#include "app/platform/data_lock.h"
#include "app/tests/app_support.h"
#include "audio/capture.h"
#include "inference/download/texts.h"
#include "library/tests/fixtures.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

class UserMessages : public testing::AppHome {
 protected:
  // What the status line and the Library page's list say of a document
  // added on its own.
  std::pair<std::string, std::string> add(const fs::path& file) {
    auto app = make();
    app->add_to_library(file);
    jobs.run_all();
    app->poll_jobs();
    EXPECT_EQ(app->refused_files.size(), 1u);
    return {app->status.text, app->refused_files.empty() ? std::string() : app->refused_files[0].reason};
  }

  // The notice a running stream's failure sends.
  static std::string lost(const char* source, const char* device, StreamErrorKind kind) {
    auto [tx, rx] = channel<std::string>();
    capture::ErrorHandlerState state{std::move(tx), source, device};
    capture::on_stream_error(state, StreamError{kind, std::nullopt});
    return rx.try_recv().value_or("(no notice)");
  }
};

TEST_F(UserMessages, NameTheFileOrDeviceAndWhatToDoBeforeTheDetails) {
  const fs::path docs = home_.path() / "docs";
  fs::create_directories(docs);
  const fs::path renamed = docs / "cut.docx";
  std::ofstream(renamed, std::ios::binary) << "plain text, saved under a Word name";
  const fs::path broken = docs / "minutes.docx";
  std::ofstream(broken, std::ios::binary)
      << testing::make_zip({{"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>Budget approved"}});
  const auto [renamed_status, renamed_listed] = add(renamed);
  const auto [broken_status, broken_listed] = add(broken);

  const struct {
    const char* what;
    std::string text;
    std::string names;    // the file, device or server it is about
    std::string to_do;    // what the user can do
    std::string details;  // the library's or system's own words
  } cases[] = {
      {"a microphone unplugged", lost("microphone", "USB Headset", StreamErrorKind::DeviceNotAvailable), "USB Headset",
       "Plug it back in", "The requested audio device is not available"},
      {"the sound server gone", lost("PC audio", "Built-in Speakers", StreamErrorKind::HostUnavailable),
       "Built-in Speakers", "press Stop and Start again", "The requested audio host is not available"},
      {"a download on a PC without a network",
       download::texts::offline("huggingface.co", "Could not resolve host: huggingface.co"), "huggingface.co",
       "Connect to the internet", "Could not resolve host"},
      {"a download whose server name is not found",
       download::texts::no_name("huggingface.co", "Could not resolve host: huggingface.co"), "huggingface.co",
       "Check the connection", "Could not resolve host"},
      {"an unreadable document, in the status line", renamed_status, renamed.string(), "save it again",
       "Not a zip archive"},
      {"an unreadable document, in the Library's list", renamed_listed, "Word document", "save it again",
       "Not a zip archive"},
      {"a damaged document, in the status line", broken_status, broken.string(), "save it again", "XML error"},
      {"a damaged document, in the Library's list", broken_listed, "damaged", "save it again", "XML error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(c.text);
    const size_t details = c.text.find(" Details: ");
    ASSERT_NE(details, std::string::npos);
    const std::string said = c.text.substr(0, details);
    EXPECT_NE(said.find(c.names), std::string::npos);
    EXPECT_NE(said.find(c.to_do), std::string::npos);
    EXPECT_EQ(said.find(c.details), std::string::npos);
    EXPECT_NE(c.text.find(c.details, details), std::string::npos);
  }
  // The list shows the file's name beside its reason, which need not repeat
  // it; a document cut off inside its text is damaged, not empty.
  EXPECT_EQ(renamed_listed.find(renamed.string()), std::string::npos);
  EXPECT_EQ(broken_listed.find("no text"), std::string::npos);
}

// A recording given to the program that cannot take it now: the message
// names the file and where it can be given instead.
TEST_F(UserMessages, ARecordingNotTakenIsNamedWithWhereToGiveIt) {
  auto app = make();
  app->models.speech.reset();  // none downloaded yet
  app->transcribe_file(home_.path() / "call.m4a");
  const std::string dialog = app->error_dialog.value_or("(no dialog)");
  EXPECT_NE(dialog.find("call.m4a"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Transcribe a file…"), std::string::npos) << dialog;

  const std::string second = already_running_text(home_.path(), fs::path("/recordings/call.m4a"));
  EXPECT_NE(second.find("call.m4a wasn't opened here"), std::string::npos) << second;
  EXPECT_NE(second.find("drop the file on it"), std::string::npos) << second;
  EXPECT_EQ(already_running_text(home_.path(), std::nullopt).find("wasn't opened"), std::string::npos);
}

}  // namespace
}  // namespace brindlemark
