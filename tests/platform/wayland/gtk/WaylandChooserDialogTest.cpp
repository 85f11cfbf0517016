// The chooser dialog (GTK) on a Wayland desktop: shown by the toolkit as a Wayland client of a
// headless GNOME session, seen in the module's own capture of that session, answered by its
// button. A program of its own: GTK serves one display per process.
#include <gdk/gdkwayland.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <thread>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

// Runs `work` on the main thread (where GTK is) and waits for it, bounded.
bool onMain(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  dispatch::mainQueue().async([work = std::move(work), done] {
    work();
    done->set_value();
  });
  return finished.wait_for(kBound) == std::future_status::ready;
}

GtkWidget* findNamed(GtkWidget* widget, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findNamed(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

// The mapped widget of that name in any toplevel, on the main thread.
GtkWidget* mappedWidget(const char* name) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* t = toplevels; t && !found; t = t->next)
    if (GtkWidget* w = findNamed(GTK_WIDGET(t->data), name); w && gtk_widget_get_mapped(w))
      found = w;
  g_list_free(toplevels);
  return found;
}

TEST_F(WaylandTest, TheChooserDialogRunsOnTheWaylandDisplay) {
  // GDK's Wayland side needs the session's runtime folder, as every client of a real session
  // has it (this program's only test; the toolkit is not started yet).
  setenv("XDG_RUNTIME_DIR", session_.runtimeDir().c_str(), 1);
  // The session has no accessibility bus; the bridge's failed start would only leak and warn.
  setenv("NO_AT_BRIDGE", "1", 1);
  auto ui = gtk::makeUserInterface(session_.waylandDisplay());
  auto alert = std::make_shared<sys::Alert>();
  alert->messageText = "Select Source to Capture";
  alert->informativeText = "Choose a screen, window, or application";
  alert->addButtonWithTitle("Select");
  alert->addButtonWithTitle("Cancel");
  auto answer = std::make_shared<std::promise<std::int64_t>>();
  auto answered = answer->get_future();
  std::thread([alert, answer, ui] { answer->set_value(ui->runModal(*alert)); }).detach();

  bool shown = false, wayland = false;
  ASSERT_TRUE(scm::test::eventually([&] {
    onMain([&] {
      shown = mappedWidget("scm-alert-button-1") != nullptr;
      wayland = GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
    });
    return shown;
  })) << "the dialog was not shown";
  EXPECT_TRUE(wayland);

  // What a person sees: the module's capture of the session shows a light dialog in the
  // middle of the dark desktop.
  grantMonitor();
  auto stream = makeStream(session_.options().width, session_.options().height);
  auto started = start(*stream);
  ASSERT_TRUE(started && !*started) << (started && *started ? (*started)->description() : "");
  auto lit = collector_->waitFor([](const Shot& s) {
    int light = 0, all = 0;
    for (int y = s.height / 2 - 20; y < s.height / 2 + 20; y += 2)
      for (int x = s.width / 2 - 60; x < s.width / 2 + 60; x += 2, ++all) {
        const std::uint8_t* p = s.at(x, y);
        light += p[0] > 180 && p[1] > 180 && p[2] > 180;
      }
    return light * 2 > all;
  });
  EXPECT_TRUE(lit) << "the capture does not show the dialog";
  stop(*stream);

  onMain([] {
    if (GtkWidget* cancel = mappedWidget("scm-alert-button-1"))
      gtk_button_clicked(GTK_BUTTON(cancel));
  });
  ASSERT_EQ(answered.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(answered.get(), sys::kAlertFirstButtonReturn + 1);
}

}  // namespace
}  // namespace scm::wayland::test
