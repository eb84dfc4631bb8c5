/*
 * Writes the request for a meeting summary and cuts its material to a token limit. summary_prompt
 * assembles the rules from the kind of meeting, the notes, who spoke and the chosen style, then
 * adds the transcript and notes within byte budgets. It also stores a callback in the request that
 * leads to fit_summary_prompt, which calls summary_prompt again with smaller budgets until the
 * counter reports a fit. Rules are chosen from the full material, not from what is left after a
 * cut.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/prompts.h"
#include "core/prompts/text.h"

namespace brindlemark::prompts {

namespace {

// What a kind of meeting changes in the summary: the section built from the
// notes, the headings, and one extra rule (none for two kinds). The three
// always come from the same row so that the rules name a section the
// headings contain.
struct KindSections {
  std::string_view section;
  // Inserted as it stands after "in this order:", so it is one sentence part with the hints for
  // the model in brackets.
  std::string_view headings;
  std::string_view extra_rule;  // empty: none
};

// General leaves the switch and takes the row at the end, as would a value outside the enum. The
// views point at string literals, so the returned row can be kept without copying.
KindSections kind_sections(MeetingKind kind) {
  switch (kind) {
    case MeetingKind::General:
      break;
    case MeetingKind::OneOnOne:
      return {"Updates",
              "## Overview (one or two sentences), ## Updates (what each person reported), ## Feedback (given or asked "
              "for, in either direction), ## Decisions, ## Action items, ## Next time (topics left for the next "
              "one-to-one)",
              "Feedback is what the transcript shows someone saying about work or behaviour; never add your own "
              "judgement of either person."};
    case MeetingKind::Standup:
      return {"Updates",
              "## Overview (one sentence), ## Updates (one bullet per person: what they finished and what they do "
              "next), ## Blockers (what stops someone, and who can help when the transcript says), ## Action items",
              "Give each update to the person who spoke it. Use a name when the transcript gives one for that speaker "
              "(they introduce themselves, or someone hands over to them by name); otherwise write \"You\" for lines "
              "marked Me and \"A teammate\" for the others."};
    case MeetingKind::Interview:
      return {"Discussion",
              "## Overview (one or two sentences: the role and who was interviewed, if said), ## Background "
              "(experience and skills as the candidate described them), ## Discussion (the questions asked and what "
              "the answers covered), ## Strengths noted, ## Concerns noted, ## Next steps",
              "Work out from the transcript who asks the questions and who answers them. The person answering is \"the "
              "candidate\": their background, experience and answers belong to them, so write \"the candidate "
              "described\", never \"you described\", unless the lines marked Me are the ones answering. Strengths and "
              "concerns are only those an interviewer stated or that follow directly from an answer. Do not rate the "
              "candidate, guess at anything personal (age, health, family, origin), or recommend a hiring decision."};
    case MeetingKind::CustomerCall:
      return {"Discussion",
              "## Overview (one or two sentences: who the customer is and why they called, if said), ## Discussion, "
              "## Customer needs (what they need, in full sentences), ## Concerns and objections, ## Pricing and "
              "terms (only figures and conditions said aloud), ## Next steps",
              ""};
    case MeetingKind::Lecture:
      return {"Main ideas",
              "## Overview (one or two sentences on the subject), ## Main ideas, ## Examples and evidence, ## Terms "
              "(each term the speaker defined, with the definition), ## Questions (asked by the audience or left open "
              "by the speaker)",
              "Write it as study notes: the speaker's argument in order, without describing it as a meeting."};
  }
  return {"Key points",
          "## Overview (one or two sentences), ## Key points, ## Decisions, ## Action items, ## Open questions", ""};
}

}  // namespace

GenerationRequest summary_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes_text,
                                 const SummaryOptions& options, const SummaryBudget& budget) {
  const std::vector<std::string> notes = parse_notes(notes_text);
  // Taken from all the lines before any cut, so the rule about who speaks stays true even if the
  // cut removes one side's lines.
  const SpeakerPresence presence = speaker_presence(lines);
  const KindSections row = kind_sections(options.kind);
  // General has its own wording in several rules because its section name is a plural: "Key points
  // start" against "The Updates section starts".
  const bool general = options.kind == MeetingKind::General;

  std::vector<std::string> sys;
  sys.emplace_back("You write the summary of a meeting from its transcript, anchored on the user's own notes.");
  sys.emplace_back(SPEAKERS_LINE);
  sys.emplace_back("Rules:");
  sys.emplace_back(
      "- Describe only what the transcript shows. Never invent participants, a discussion, decisions, names, numbers "
      "or deadlines.");
  sys.emplace_back(
      "- Summarise in your own words. Never quote or copy transcript lines, and leave out greetings, small talk, "
      "filler words, false starts, audio checks and anything that does not change what a reader knows.");
  sys.emplace_back("- Write in the language most of the transcript is in.");
  sys.push_back(fmt::format(
      "- Use these Markdown headings, in this order: {}. Leave out any section that would be empty; never write "
      "\"None\" or \"N/A\".",
      row.headings));
  sys.emplace_back(general ? "- Under Action items, name an owner or a date only when the transcript names one."
                           : "- For action items and next steps, name an owner or a date only when the transcript "
                             "names one.");
  // An empty rule is skipped, as otherwise the list would contain a dash with nothing after it.
  if (!row.extra_rule.empty()) sys.push_back(fmt::format("- {}", row.extra_rule));
  if (!notes.empty()) {
    sys.push_back(fmt::format(
        "- The user's notes are numbered and mark what matters to them. {} with one point per note, in the same "
        "order: never drop, merge or reorder them. Expand each with what the transcript says about it (who said what, "
        "numbers, dates, decisions). A note the transcript has not covered yet gets a bullet with just the note "
        "itself, tidied into plain words and nothing after it. Then add any other important topic.",
        general ? std::string("Key points start") : fmt::format("The {} section starts", row.section)));
    // The notes reach the model numbered, so without this rule the numbers could be carried over
    // into the summary.
    sys.push_back(fmt::format("- Do not number {}.", general ? std::string("the key points")
                                                             : fmt::format("the points under {}", row.section)));
    // The other kinds have sections with set meanings, such as Blockers or Next steps. This keeps
    // the order of the notes from spreading into them.
    if (!general)
      sys.push_back(fmt::format(
          "- Always begin with ## Overview. Only the {} section follows the notes; write the other sections from the "
          "transcript alone and never copy a note into them as it stands.",
          row.section));
  } else if (general) {
    sys.emplace_back("- The user wrote no notes. Key points are the main topics in the order they came up.");
  } else {
    sys.push_back(fmt::format(
        "- The user wrote no notes. The {} section covers the main topics in the order they came up.", row.section));
  }
  sys.emplace_back("- Refer to the user as \"you\" (\"You will ask legal\"), never as \"the user\" or \"Me\".");
  if (options.live)
    sys.emplace_back(
        "- The meeting is still going on. Summarise what has happened so far and do not describe it as finished.");
  // Exactly one case applies. The first three each stop a claim that the transcript cannot
  // support, such as a discussion in a recording with one voice.
  switch (presence) {
    case SpeakerPresence::Nobody:
      sys.emplace_back(
          "- The transcript is empty. Say that nothing was transcribed, then summarise the notes alone and label them "
          "as the user's own notes.");
      break;
    case SpeakerPresence::OnlyMe:
      sys.emplace_back(
          "- Only the user speaks in this transcript; nobody else is heard. Say plainly that this was a single-speaker "
          "recording and summarise it as one person's remarks. Do not describe a discussion, a meeting between people, "
          "or anyone agreeing.");
      break;
    case SpeakerPresence::OnlyOthers:
      sys.emplace_back(
          "- The user does not speak in this transcript; every line comes from the computer's audio. Attribute nothing "
          "to the user. If the lines read as one person talking (a talk, a video, a voice message), say so and do not "
          "describe a discussion.");
      break;
    case SpeakerPresence::Both:
      break;
  }
  // The concise rule can name the Overview for any kind, because each row of headings begins with
  // it. The other style names the section of the row instead.
  if (options.style == SummaryStyle::Concise)
    sys.emplace_back(
        "- Keep it short: the Overview is one sentence and every other line is a terse bullet with one fact.");
  else
    sys.push_back(fmt::format(
        "- Under {}, write each point as a short bold lead followed by one or two full sentences. Use bullets in the "
        "other sections.",
        row.section));
  // An empty result means there is no rule to add, so the value may be read only inside this
  // condition.
  if (auto terms = terms_instruction(options.terms)) sys.push_back("- " + *terms);

  std::string transcript = fit_transcript(lines, budget.transcript, true);
  // Keeps the transcript block from being blank, which also agrees with the rule for an empty
  // transcript above.
  if (transcript.empty()) transcript = NOTHING_TRANSCRIBED;
  std::vector<std::string> numbered;
  // The numbers are added before the cut, so they count towards the notes budget, and a note that
  // survives keeps the number of its place in the list.
  for (size_t i = 0; i < notes.size(); ++i) numbered.push_back(fmt::format("{}. {}", i + 1, notes[i]));
  const std::string notes_block = numbered.empty() ? std::string("(none)") : fit_notes(numbered, budget.notes);

  GenerationRequest request = detail::request(
      detail::join(sys, "\n"), fmt::format("Transcript:\n{}\n\nMy notes:\n{}", transcript, notes_block), 1024, 0.3f);
  // The callback can run long after this call, so it holds its own copies; the notes are turned
  // into a string because a view could outlive its text. The transcript is copied as well and
  // takes memory for as long as the callback exists. Each request built while fitting stores a new
  // callback, but storing it does not run it, so there is no endless recursion.
  request.fit = [lines, notes = std::string(notes_text), options](size_t limit, const PromptTokenCounter& count) {
    return fit_summary_prompt(lines, notes, options, limit, count);
  };
  return request;
}

// Returns a prompt that `count` puts at `limit` tokens or fewer, or a default-constructed request
// when none is found, which the caller has to check for. `count` runs at most ten times: once on
// the first try, once on the bare rules and up to eight times while shrinking.
GenerationRequest fit_summary_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes,
                                     const SummaryOptions& options, size_t limit, const PromptTokenCounter& count) {
  // The material as the default budgets keep it, in bytes (each line and
  // each note counting its break, as the cuts count them).
  const std::string whole_transcript = transcript_text(lines);
  // The extra byte is for the break after the last line. An empty transcript stays at zero, so the
  // break is not counted for text that does not exist.
  const size_t transcript_bytes =
      whole_transcript.empty() ? 0 : std::min<size_t>(whole_transcript.size() + 1, SUMMARY_TRANSCRIPT_BUDGET);
  size_t notes_bytes = 0;
  for (const std::string& note : parse_notes(notes)) notes_bytes += note.size() + 6;

  // Material to fill `bytes`, the notes at most a third of it when both are long.
  auto split = [&](size_t bytes) {
    SummaryBudget budget;
    // Limits the value before narrowing it, since a plain cast of a larger size would wrap to a
    // small budget.
    const auto cap = [](size_t n) { return uint32_t(std::min<size_t>(n, UINT32_MAX)); };
    // Take 9000 bytes and a default transcript budget above that. Notes of 1200 stay whole and
    // leave 7800 for the transcript. Notes of 5000 with a transcript of 4000 both stay whole.
    // Notes of 5000 with a transcript of 20000 are cut to 3000 and 6000.
    if (notes_bytes <= bytes / 3) {
      budget.notes = cap(notes_bytes);
      budget.transcript = cap(std::min<size_t>(bytes - notes_bytes, SUMMARY_TRANSCRIPT_BUDGET));
    } else if (transcript_bytes <= bytes - bytes / 3) {
      budget.transcript = cap(transcript_bytes);
      // Cannot wrap, because this branch is taken only when the transcript needs no more than
      // about two thirds of the bytes.
      budget.notes = cap(bytes - transcript_bytes);
    } else {
      budget.notes = cap(bytes / 3);
      // Subtracting the third, rather than multiplying by two thirds, gives the transcript the
      // bytes lost in rounding.
      budget.transcript = cap(std::min<size_t>(bytes - bytes / 3, SUMMARY_TRANSCRIPT_BUDGET));
    }
    return budget;
  };

  // No text holds more than a few bytes a token, so material far beyond
  // the room is never measured whole (a tokenizer takes seconds over
  // megabytes): the first measure is of at most eight bytes a token.
  const size_t material = transcript_bytes + notes_bytes;
  // With a limit of 4000 tokens the first try holds at most 32000 bytes. When the material is
  // smaller than that, split gives both parts their full size and nothing is cut beyond the
  // default budgets.
  const size_t first = std::min<size_t>(material, limit * 8);
  GenerationRequest request = summary_prompt(lines, notes, options, split(first));
  size_t tokens = count(request);
  if (tokens <= limit) return request;
  // The rules and headings alone, with the same rules as the whole prompt.
  const GenerationRequest bare = summary_prompt(lines, notes, options, SummaryBudget{0, 0});
  const size_t fixed = count(bare);
  // With no room left for material there is nothing to shrink. Past this point limit - fixed is at
  // least 1, so the unsigned subtractions cannot wrap.
  if (fixed >= limit) return GenerationRequest{};

  // Bytes of material per token, measured on this very text; a little is
  // kept back because the cut text need not tokenise like the measured one.
  double room = double(limit - fixed) * double(std::max<size_t>(first, 1)) /
                double(std::max<size_t>(tokens - std::min(tokens, fixed), 1)) * 0.97;
  // Suppose the limit is 4000, the rules take 1000, and 32000 bytes brought the total to 9000
  // tokens. The material then took 8000 tokens, or four bytes each, so the 3000 free tokens hold
  // 12000 bytes, and 0.97 of that is 11640. Several tries are allowed because shorter text may
  // have a different ratio.
  for (int attempt = 0; attempt < 8; ++attempt) {
    request = summary_prompt(lines, notes, options, split(std::min<size_t>(size_t(room), material)));
    tokens = count(request);
    if (tokens <= limit) return request;
    // Reached only when the count is over the limit, so the factor is below 0.95 and the room
    // shrinks every time. If 11640 bytes gave 4300 tokens, the material took 3300, and 3000 / 3300
    // * 0.95 brings the room down to about 10050.
    room *= double(limit - fixed) / double(std::max<size_t>(tokens - std::min(tokens, fixed), 1)) * 0.95;
  }
  // Eight tries without a fit end like a prompt with no room: the caller gets an empty request and
  // not one that is too long.
  return GenerationRequest{};
}

}  // namespace brindlemark::prompts
