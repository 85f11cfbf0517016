// The chooser dialog as a GTK dialog, and settings addresses through the desktop's handler.
//
// Answers follow NSAlert: the pressed button's position gives kAlertFirstButtonReturn + that
// position; Return presses the first button; Escape and closing the window answer as the second
// button does (the cancel answer; kAlertFirstButtonReturn + 1 even when there is no second
// button, which is still "not the first button"). With no buttons the dialog offers "OK".
// A display lost while the dialog is shown answers the cancel answer at once, and so does every
// dialog after it, without GTK.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/DisplayLoss.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/gtk/Toolkit.h"
#include "CaptureModule/platform/runtime/Log.h"

extern char** environ;

namespace scm::gtk {
namespace {

constexpr std::string_view kPrivacySettingsScheme = "x-apple.systempreferences:";

// What one running dialog shares with its signal handlers (main thread only).
struct DialogRun {
  GtkWidget* popUp = nullptr;
  int buttonCount = 0;
  bool answered = false;
  int response = 0;  // the pressed button's position, or -1 for the cancel answer
};

void onResponse(GtkDialog*, gint responseId, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  if (run->answered) return;
  run->answered = true;
  run->response = responseId >= 0 && responseId < run->buttonCount ? responseId : -1;
}

// Return presses the first button wherever the focus is, as an alert's default button does;
// Escape cancels; the arrows move the pop-up's selection.
gboolean onKeyPress(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  switch (event->keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      gtk_dialog_response(GTK_DIALOG(dialog), 0);
      return TRUE;
    case GDK_KEY_Escape:
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
      return TRUE;
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down: {
      if (!run->popUp) return FALSE;
      auto* combo = GTK_COMBO_BOX(run->popUp);
      GtkTreeModel* model = gtk_combo_box_get_model(combo);
      int count = gtk_tree_model_iter_n_children(model, nullptr);
      if (count == 0) return TRUE;
      int active = gtk_combo_box_get_active(combo);
      bool up = event->keyval == GDK_KEY_Up || event->keyval == GDK_KEY_KP_Up;
      int next = active < 0 ? 0 : active + (up ? -1 : 1);
      if (next < 0) next = 0;
      if (next >= count) next = count - 1;
      gtk_combo_box_set_active(combo, next);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* makeLabel(const std::string& text, const char* name, bool bold) {
  GtkWidget* label = gtk_label_new(text.c_str());  // plain text: no markup, no mnemonics
  gtk_widget_set_name(label, name);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  if (bold) {
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
  }
  return label;
}

std::int64_t cancelAnswer() { return sys::kAlertFirstButtonReturn + 1; }

class GtkUserInterface final : public sys::UserInterface {
 public:
  GtkUserInterface(std::string displayName, std::string opener)
      : displayName_(std::move(displayName)), opener_(std::move(opener)) {}

  std::int64_t runModal(sys::Alert& alert) override {
    if (dispatch::isMainThread()) return runOnMainThread(alert);
    std::promise<std::int64_t> answer;
    std::future<std::int64_t> answered = answer.get_future();
    dispatch::mainQueue().async(
        [this, &alert, &answer] { answer.set_value(runOnMainThread(alert)); });
    return answered.get();
  }

  void openURL(const std::string& url) override;

 private:
  std::int64_t runOnMainThread(sys::Alert& alert);

  const std::string displayName_;
  const std::string opener_;
};

std::int64_t GtkUserInterface::runOnMainThread(sys::Alert& alert) {
  if (rt::ErrorRef error = startToolkit(displayName_)) {
    rt::log("❌ The dialog \"" + alert.messageText +
            "\" cannot be shown, so it is cancelled: " + error->localizedDescription());
    return cancelAnswer();
  }
  DialogRun run;
  GtkWidget* dialog = gtk_dialog_new();
  gtk_widget_set_name(dialog, "scm-alert");
  gtk_window_set_title(GTK_WINDOW(dialog), alert.messageText.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(content), 8);
  gtk_box_pack_start(GTK_BOX(content), makeLabel(alert.messageText, "scm-alert-message", true),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content),
                     makeLabel(alert.informativeText, "scm-alert-informative", false), FALSE, FALSE,
                     0);
  if (const auto& popUp = alert.accessoryView) {
    run.popUp = gtk_combo_box_text_new();
    gtk_widget_set_name(run.popUp, "scm-alert-popup");
    for (const auto& title : popUp->itemTitles())
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(run.popUp), title.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(run.popUp),
                             static_cast<gint>(popUp->indexOfSelectedItem()));
    const sys::Rect& frame = popUp->frame();
    gtk_widget_set_size_request(run.popUp, frame.width > 0 ? static_cast<int>(frame.width) : -1,
                                frame.height > 0 ? static_cast<int>(frame.height) : -1);
    gtk_box_pack_start(GTK_BOX(content), run.popUp, FALSE, FALSE, 0);
  }

  std::vector<std::string> titles = alert.buttonTitles;
  if (titles.empty()) titles.push_back("OK");
  run.buttonCount = static_cast<int>(titles.size());
  for (int i = 0; i < run.buttonCount; ++i) {
    GtkWidget* button = gtk_button_new_with_label(titles[static_cast<std::size_t>(i)].c_str());
    std::string name = "scm-alert-button-" + std::to_string(i);
    gtk_widget_set_name(button, name.c_str());
    gtk_widget_set_can_default(button, TRUE);
    gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, i);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);

  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &run);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(onKeyPress), &run);
  gtk_widget_show_all(dialog);
  if (run.popUp) gtk_widget_grab_focus(run.popUp);
  gtk_window_present(GTK_WINDOW(dialog));

  runLoopUntil([&run] { return run.answered; });

  // On a lost display the widgets stay as they are: destroying them would only talk to a dead
  // connection, and nothing serves their events any more. Our handlers go, since `run` goes.
  const bool lost = displayLost();
  if (lost) g_signal_handlers_disconnect_by_data(dialog, &run);
  if (lost && !run.answered) {
    rt::ErrorRef error = startToolkit(displayName_);
    rt::log("❌ The dialog \"" + alert.messageText + "\" is cancelled: " +
            (error ? error->localizedDescription() : std::string("its display was lost")));
    return cancelAnswer();
  }
  if (run.popUp && alert.accessoryView)
    alert.accessoryView->selectItemAtIndex(gtk_combo_box_get_active(GTK_COMBO_BOX(run.popUp)));
  if (!lost) {
    gtk_widget_destroy(dialog);
    // Let the server see the window go before the caller carries on.
    while (!displayLost() && g_main_context_pending(nullptr))
      g_main_context_iteration(nullptr, FALSE);
  }
  return run.response >= 0 ? sys::kAlertFirstButtonReturn + run.response : cancelAnswer();
}

// An address the handler may safely receive as its one argument: not empty, not taken for an
// option, no control characters.
bool isOpenableAddress(const std::string& url) {
  if (url.empty() || url.front() == '-') return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

void GtkUserInterface::openURL(const std::string& url) {
  if (url.starts_with(kPrivacySettingsScheme)) {
    rt::log("⚠️ This system has no settings page for " + url + "; nothing was opened");
    return;
  }
  if (!isOpenableAddress(url)) {
    rt::log("❌ Not opening \"" + url + "\": not an address the desktop can open");
    return;
  }
  // The handler inherits the environment, with DISPLAY naming this desktop's display.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (displayName_.empty() || std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  if (!displayName_.empty()) env.push_back("DISPLAY=" + displayName_);
  std::vector<std::string> args{opener_, url};
  auto pointers = [](std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  pid_t pid = 0;
  int failed = posix_spawnp(&pid, opener_.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (failed != 0) {
    rt::log("❌ Could not start " + opener_ + " to open " + url + ": " + std::strerror(failed));
    return;
  }
  // Reaped off the caller's thread; the handler may run as long as it likes.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::shared_ptr<sys::UserInterface> makeUserInterface(std::string displayName, std::string opener) {
  return std::make_shared<GtkUserInterface>(std::move(displayName), std::move(opener));
}

}  // namespace scm::gtk
