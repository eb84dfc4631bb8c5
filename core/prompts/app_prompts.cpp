/*
 * Builds the requests for messages that need neither sources nor a transcript: small talk and
 * questions about the program itself. Both start from app_context, which joins a fixed description
 * with the facts about the user's setup that the caller passes in, and then add their own rules.
 * The user's message is passed separately from that system text. Since both prompts share the
 * description, a change to it alters what the model can say in either case.
 */
#include "core/prompts.h"
#include "core/prompts/text.h"

namespace brindlemark::prompts {

namespace {

// The only description of the program the model gets besides the setup
// facts: an answer about the program can mention nothing that is not here.
constexpr std::string_view kAbout =
    "Brindlemark is a meeting companion for Linux desktops. It transcribes meetings live, keeps a summary up to date "
    "while the meeting runs that follows the user's own notes (Live Enhance) and finishes it when the meeting ends, "
    "and answers questions about past meetings and the user's documents with numbered sources.\n"
    "- Privacy: speech recognition, writing and search all run on this computer with local models. No audio, notes "
    "or documents leave it. There is no account and no telemetry; the internet is used only for the model downloads "
    "that the user asks for.\n"
    "- Features: it records the microphone (lines marked Me) and what the computer plays, the other people on a call "
    "(lines marked Others), either or both; it transcribes recording files (WAV, MP3, M4A, MP4, AAC, FLAC, Ogg); Live "
    "Enhance rewrites the summary during the meeting; summaries come in two lengths, Standard and Concise, and are "
    "shaped by the kind of meeting (General, One-on-one, Standup, Interview, Customer call, Lecture); a "
    "names-and-terms "
    "list in the settings keeps names spelt right in transcripts and summaries; the chat answers questions in "
    "conversations that remember follow-ups; Live Assistance drafts an answer when someone on the call asks a "
    "question; the library reads text, Markdown, PDF, HTML, Word, PowerPoint, Excel and OpenDocument files, and "
    "finished meetings, and can watch folders for new and changed files; meetings export as Markdown or Word "
    "documents and can be archived; the look follows the system or is set to light or dark.\n"
    "- Keyboard shortcuts: Ctrl+R starts or stops recording, Ctrl+O transcribes a recording file, Ctrl+E writes the "
    "summary again, Ctrl+K asks a question, Ctrl+F searches the meetings, Ctrl+1 shows the notes, Ctrl+2 the "
    "transcript, and Ctrl+comma opens the settings.\n"
    "- Models: writing uses Gemma 4 or Qwen3.5 models, search uses EmbeddingGemma, and speech is turned into text "
    "by one of the speech engines the user can download in the settings: Whisper small works on any computer and "
    "detects 99 languages, Nemotron streaming shows words as they are spoken in about 40 languages, and Granite "
    "Speech is more accurate; Cohere Transcribe is set up from a folder the user downloads by hand. Granite Speech "
    "(8 GB of graphics memory) and Cohere Transcribe need an NVIDIA graphics card and the NVIDIA CUDA libraries. The "
    "user may also choose a writing model file of their own.\n"
    "- Technology: it is written in C++ with Dear ImGui on GLFW and OpenGL, runs the language models with llama.cpp "
    "and ggml and the Nemotron speech engine with ONNX Runtime, records through PulseAudio or PipeWire, reads "
    "recordings with FFmpeg and keeps everything in one SQLite database and a JSON settings file.\n"
    "- Makers and source: Brindlemark is made by the Brindlemark developers as open source; its licence, source code "
    "and releases are published on GitHub in the Brindlemark repository.\n"
    "- Brindlemark is an independent project; it is not made by, or affiliated with, the makers of the models or of "
    "the meeting services it is used with.";

}  // namespace

// The view points at a constant with static storage, so it stays valid for the whole run and the
// caller need not copy it.
std::string_view about_text() { return kAbout; }

// The fixed description comes first and the setup facts last. Callers append their rules to the
// end of the returned text, so those rules can speak of what is listed "above".
std::string app_context(std::string_view facts) {
  std::string out =
      "You are the assistant built into Brindlemark, running entirely on the user's PC.\n\nAbout Brindlemark:\n";
  out += kAbout;
  // Trimming comes before the test, so facts made of blanks alone add no heading with nothing
  // under it. The view points into the caller's text, which only has to last until the copy below.
  std::string_view f = unicode::trim(facts);
  if (!f.empty()) {
    out += "\n\nThe user's current setup:\n";
    out += f;
  }
  return out;
}

// This prompt carries no numbered sources and no transcript, so a bracketed number would refer to
// nothing and a named meeting could only be made up. That is why the rules forbid both, while
// still letting the model say in general what it can help with.
GenerationRequest small_talk_prompt(std::string_view message, std::string_view facts) {
  return detail::request(
      app_context(facts) +
          "\n\nThe user's message is small talk: a greeting, thanks, a goodbye or a question about you.\nRules:\n- "
          "Reply warmly and naturally in one to three short sentences, in the language of the message.\n- When it "
          "fits, say what you can help with: answering questions about their meetings and their files, recapping a "
          "meeting, and finding what was decided or who said what.\n- Do not cite sources, use square brackets or "
          "mention specific meetings or files.",
      detail::trimmed(message), 160, 0.6f);
}

GenerationRequest app_question_prompt(std::string_view message, std::string_view facts) {
  return detail::request(
      app_context(facts) +
          "\n\nRules:\n- Answer from the information above, warmly and in complete sentences, in the language of the "
          "question.\n- Keep it short: one to four sentences, or a short list when the user asks for one.\n- Do not "
          "use square-bracket citations. Do not invent features, settings, people or links that are not listed "
          "above; if something isn't covered, say you don't know and suggest Settings or the GitHub page.\n- Never "
          "share personal details about anyone beyond what is listed above.",
      detail::trimmed(message), 400, 0.4f);
}

}  // namespace brindlemark::prompts
