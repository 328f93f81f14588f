// Questions and notes. A daemon asks nobody: every question the system would
// put to the user gets its documented unattended answer (docs/architecture.md),
// which the operator may override per question id in the section "questions"
// of the settings file ("startup.lock=ignore"). A command from the control
// channel that carried an explicit "yes" answers its confirmation with Yes.
// The question, its id and the answer given are logged, and the text goes to
// the control client that caused it.
#pragma once

#include <string>

enum QButtons { MB_OK, MB_OKCANCEL, MB_YESNO, MB_ABORTRETRYIGNORE };
enum QAnswer { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

// The kinds of questions: the default answer follows from the kind.
struct QuestionDef {
  const char* id;
  QButtons buttons;
  QAnswer unattended;
};

int Question(const char* id, const std::string& text, const std::string& title, QButtons buttons);
// A message without a choice (a message box with OK, or a hint).
void Note(const std::string& text, const std::string& title = "Brisel");

// What the control channel collects while it runs one command.
void UiCaptureBegin(bool confirmed);
std::string UiCaptureEnd();
bool UiCapturing();

const char* AnswerName(int answer);
