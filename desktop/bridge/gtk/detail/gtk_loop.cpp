/*
 * Queues labelled work as a one-shot source on GLib's default main context, where it runs through
 * the shell's callback guard.
 */
#include <utility>

#include "desktop/bridge/gtk/detail/shell_state.h"
#include "desktop/shell/logging/panic_guard.h"

namespace hesk::gtk::detail {
namespace {

struct Post {
  std::shared_ptr<GtkLoop> loop;  // a post outlives nothing it needs
  std::string label;
  std::function<void()> work;
};

gboolean run_post(gpointer data) {
  auto* post = static_cast<Post*>(data);
  // Asked again here, as the loop may have ended since the work was queued.
  if (!post->loop->ended()) shell::run_guarded_callback(post->label, post->work);
  return G_SOURCE_REMOVE;
}

void drop_post(gpointer data) { delete static_cast<Post*>(data); }

}  // namespace

bool GtkLoop::post(std::string label, std::function<void()> work) {
  if (ended_) return false;
  auto* post = new Post{shared_from_this(), std::move(label), std::move(work)};
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // GLib calls drop_post when the source is destroyed, whether it ran or not, so run_post must not
  // free the post.
  g_source_set_callback(source, run_post, post, drop_post);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

}  // namespace hesk::gtk::detail
