/*
 * Decides the answer to each question the system would ask, logs it, and collects the text for the
 * control channel. Question starts from the table row for the id; any id starting with "confirm."
 * uses the "confirm" row. Without a row it takes the most cautious button. A confirmed control
 * command turns a "confirm." question into Yes, and a valid override from the [questions] section
 * has the last word. The capture state is one set of globals, so UiCaptureBegin and UiCaptureEnd
 * must bracket one command at a time.
 */
#include "foundation/question.h"

#include <cstring>
#include <strings.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"

namespace {

// Unattended answers: what a cautious operator would choose.
const QuestionDef kQuestions[] = {
    {"startup.lock", MB_ABORTRETRYIGNORE, IDABORT},
    {"startup.dbtest", MB_YESNO, IDNO},
    {"startup.noserver", MB_OK, IDOK},
    {"startup.diskspace", MB_OK, IDOK},
    {"startup.firststart", MB_OKCANCEL, IDOK},
    {"shutdown.threads", MB_ABORTRETRYIGNORE, IDRETRY},
    {"shutdown.posting", MB_YESNO, IDYES},
    {"shutdown.downloading", MB_YESNO, IDYES},
    {"shutdown.sending", MB_YESNO, IDYES},
    {"confirm", MB_YESNO, IDNO},
};

bool g_capturing = false;
bool g_confirmed = false;
std::string g_capture;

// The position of each word equals its QAnswer value, which lets ParseAnswer and AnswerName index
// this array directly.
const char* kNames[] = {"", "ok", "cancel", "abort", "retry", "ignore", "yes", "no"};

// Case is ignored, so "Retry" gives 4 (IDRETRY); an unknown word gives 0.
int ParseAnswer(const std::string& v) {
  for (int i = 1; i <= 7; ++i)
    if (strcasecmp(v.c_str(), kNames[i]) == 0) return i;
  return 0;
}

// An override is used only when its answer is a button of the question: "ignore" for a Yes/No
// question is dropped.
bool Allowed(QButtons b, int a) {
  switch (b) {
    case MB_OK: return a == IDOK;
    case MB_OKCANCEL: return a == IDOK || a == IDCANCEL;
    case MB_YESNO: return a == IDYES || a == IDNO;
    case MB_ABORTRETRYIGNORE: return a == IDABORT || a == IDRETRY || a == IDIGNORE;
  }
  return false;
}

std::string OneLine(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

}  // namespace

const char* AnswerName(int a) { return (a >= 1 && a <= 7) ? kNames[a] : "?"; }

int Question(const char* id, const std::string& text, const std::string& title, QButtons buttons) {
  int answer = 0;
  // Names the source of the answer in the log line; the capture test below relies on "unattended"
  // meaning that neither a confirmation nor a setting decided.
  const char* how = "unattended";
  for (const auto& q : kQuestions)
    if (std::strcmp(q.id, id) == 0 || (std::strncmp(id, "confirm.", 8) == 0 && std::strcmp(q.id, "confirm") == 0)) {
      answer = q.unattended;
      break;
    }
  // With no table row the answer is the refusing button: No, Cancel or Abort, or OK when it is the
  // only button.
  if (!answer) answer = buttons == MB_YESNO ? IDNO : buttons == MB_OKCANCEL ? IDCANCEL
                      : buttons == MB_ABORTRETRYIGNORE ? IDABORT : IDOK;
  // Only a Yes/No question can be answered Yes this way.
  if (g_confirmed && std::strncmp(id, "confirm.", 8) == 0 && Allowed(buttons, IDYES)) {
    answer = IDYES;
    how = "confirmed";
  }
  auto over = ProfileGet(PathJoin(startdir, ininame), "questions", id);
  if (over) {
    int a = ParseAnswer(*over);
    if (a && Allowed(buttons, a)) {
      answer = a;
      how = "setting";
    }
  }
  print("Question [%s] %s: %s -> %s (%s)\r\n", id, OneLine(title).c_str(), OneLine(text).c_str(),
        AnswerName(answer), how);
  // A command of the control channel that needs confirming was not given
  // "yes": its reply says what to add, not how a dialog was answered.
  if (g_capturing && std::strncmp(id, "confirm.", 8) == 0 && answer != IDYES && std::strcmp(how, "unattended") == 0)
    g_capture += "not done: " + OneLine(text) + " (add yes to confirm)\n";
  else if (g_capturing)
    g_capture += OneLine(text) + "\n-> " + AnswerName(answer) + "\n";
  return answer;
}

void Note(const std::string& text, const std::string& title) {
  print("Note [%s]: %s\r\n", title.c_str(), OneLine(text).c_str());
  if (g_capturing) g_capture += text + "\n";
}

void UiCaptureBegin(bool confirmed) {
  g_capturing = true;
  g_confirmed = confirmed;
  g_capture.clear();
}

std::string UiCaptureEnd() {
  g_capturing = false;
  g_confirmed = false;
  std::string r;
  // Swapping leaves g_capture empty for the next command.
  r.swap(g_capture);
  // Notes are written with CR LF; the channel speaks plain lines.
  std::string out;
  for (char c : r)
    if (c != '\r') out += c;
  return out;
}

bool UiCapturing() { return g_capturing; }
