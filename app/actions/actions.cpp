// The App's shared helpers for the actions in this folder. Each action runs on
// the GUI thread; whatever is slow goes to a job thread and comes back
// through poll_jobs, which hands each message to the apply() of its area.
#include "app/app.h"

#include "base/platform/cpu_budget.h"

namespace brindlemark {

namespace fs = std::filesystem;

MonoTime App::now() const { return env_.now ? env_.now() : std::chrono::steady_clock::now(); }

void App::spawn_job(JobBody body) {
  // Every job runs below the window's thread, so that however much work
  // waits the window gets the CPU first; the threads a job starts inherit
  // that. (An answer the user waits for is started apart, see
  // start_generation.)
  start_job(env_.spawner, [body = std::move(body)] {
    cpu::enter_background();
    body();
  });
}

void App::spawn_read(JobBody body) {
  if (!env_.read_spawner) {
    spawn_job(std::move(body));
    return;
  }
  start_job(env_.read_spawner, [body = std::move(body)] {
    cpu::enter_background();
    body();
  });
}

void App::request_repaint_now() const {
  if (env_.repaint) env_.repaint();
}

Meeting* App::find_meeting(const Uuid& id) {
  for (Meeting& m : meetings)
    if (m.id == id) return &m;
  return nullptr;
}

std::vector<TranscriptLine> App::collect_final_lines(const std::vector<TranscriptLine>& in) {
  std::vector<TranscriptLine> out;
  for (const TranscriptLine& l : in)
    if (l.is_final) out.push_back(l);
  return out;
}

}  // namespace brindlemark
