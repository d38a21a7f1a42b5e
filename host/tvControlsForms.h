// libtvControls.so: forms, the application and push buttons.
//
//   TCustomForm / TForm  a top-level control with an owner: placement by
//                        Position, the show notice, modal showing with a
//                        modal result, dialog keys (Enter, Esc) and
//                        accelerators, re-creation of its window on request;
//   TApplication         the one application object: the main form, its own
//                        hidden window, termination, the minimised state and
//                        the message loop's pieces;
//   TButton              a push button with an accelerator in its caption,
//                        Default, Cancel and a modal result.
//
// Forms are components like every control (made with TComponent::Create and
// ended with Free). A form starts hidden; Show makes its window and shows it.
//
// Threads: everything here belongs to the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/tvControls.h"

namespace tarvo {

class EInvalidOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TPosition : std::uint8_t {
  poDesigned,         // where Left and Top say
  poDefault,          // where Left and Top say (the desktop picks no place here)
  poScreenCenter,     // centred on the screen
  poDesktopCenter,    // centred on the desktop (all monitors)
  poMainFormCenter,   // centred over the main form (else the screen)
  poOwnerFormCenter,  // centred over the owner form (else the main form, else the screen)
};

using TModalResult = int;
inline constexpr TModalResult mrNone = 0;
inline constexpr TModalResult mrOk = 1;
inline constexpr TModalResult mrCancel = 2;
inline constexpr TModalResult mrAbort = 3;
inline constexpr TModalResult mrRetry = 4;
inline constexpr TModalResult mrIgnore = 5;
inline constexpr TModalResult mrYes = 6;
inline constexpr TModalResult mrNo = 7;

// Control messages.
inline constexpr std::uint32_t CM_BASE = 0xB000;
// A request to make the control's window again; a handler that refuses it
// answers 1.
inline constexpr std::uint32_t CM_RECREATEWND = CM_BASE + 51;

class TButton;

// The accelerator of a caption: the character after a single "&" ("&&" is a
// literal "&"); 0 when there is none.
char32_t AcceleratorOf(std::string_view caption);
// Whether ch is the caption's accelerator, ignoring ASCII case only.
bool IsAccel(char32_t ch, std::string_view caption);

class TCustomForm : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TCustomForm"; }

  TPosition Position() const noexcept { return fPosition; }
  // A change asks for a new window (RecreateWnd), so that the new placement
  // applies when it shows.
  void SetPosition(TPosition position);

  // Makes the window (when needed), shows it and activates it. Becoming
  // visible runs DoShow, then the centring that Position asks for.
  void Show();
  void Hide();

  // Shows the form modally: the other visible, enabled top-level windows of
  // its desktop are disabled, the form shows, and messages are handled
  // (waiting for the next one when there is nothing to do, never spinning)
  // until ModalResult is set or the application is terminated (the result is
  // then mrCancel). Afterwards, also when the loop throws, the windows are
  // enabled again and the form is hidden. Answers ModalResult. Throws
  // EInvalidOperation for a form that is visible, disabled or modal already.
  virtual TModalResult ShowModal();
  TModalResult ModalResult() const noexcept { return fModalResult; }
  void SetModalResult(TModalResult result) { fModalResult = result; }
  // True while ShowModal runs.
  bool IsModal() const noexcept { return fModal; }

  // The hook where a form refreshes the state of its actions (ShowModal of
  // a dialog asks the main form); the base raises OnUpdateActions.
  virtual void UpdateActions();

  // Asks for a new window with the same bounds and children: the request
  // (CM_RECREATEWND) goes through WindowProc at once and, unless refused,
  // the window is made again when the posted re-creation is handled.
  // Nothing without a window.
  void RecreateWnd();
  // Runs a message through the form's window procedure now.
  std::intptr_t Perform(std::uint32_t message, std::uintptr_t wParam, std::intptr_t lParam) {
    return WindowProc(message, wParam, lParam);
  }

  std::function<void(TCustomForm&)> OnShow;
  std::function<void(TCustomForm&)> OnUpdateActions;

 protected:
  friend class TComponent;
  explicit TCustomForm(TComponent* owner);
  void BeforeDestruction() override;

  void CreateParams(platform::TCreateParams& params) override;
  void VisibleChanged() override;
  // The show notice; the base raises OnShow.
  virtual void DoShow();
  // The centring of Position, after DoShow.
  void StandardPlacement();
  // Enter clicks the focused button, else the default button; Esc the
  // cancel button.
  bool DialogKey(TVirtualKey key, TShiftState shift) override;
  // The first showing, enabled button (depth first, in control order) whose
  // accelerator is ch, ignoring ASCII case, is clicked.
  bool DialogChar(char32_t ch) override;
  // CM_RECREATEWND posts the re-creation; WM_QUERYENDSESSION answers 1
  // (the form lets the session end).
  std::intptr_t WindowProc(std::uint32_t message, std::uintptr_t wParam,
                           std::intptr_t lParam) override;

  // The owner when it is a form.
  TCustomForm* OwnerForm() const;
  // Depth first, in control order: the first control for which match is true.
  TCustomBorderedControl* FindControl(
      const std::function<bool(TCustomBorderedControl&)>& match) const;

 private:
  void Recreate();
  void HandleMessage();
  TPosition fPosition = poDesigned;
  TModalResult fModalResult = mrNone;
  bool fModal = false;
  bool fShowing = false;  // the show notice ran for the current showing
};

class TForm : public TCustomForm {
 public:
  const char* ClassName() const override { return "TForm"; }

 protected:
  friend class TComponent;
  explicit TForm(TComponent* owner) : TCustomForm(owner) {}
};

// The one application object of the process. Made by the host (a second one
// throws EInvalidOperation); Application() answers it, or nullptr when none
// exists.
class TApplication : private platform::TWindowProc {
 public:
  TApplication();
  ~TApplication() override;
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  TCustomForm* MainForm() const noexcept { return fMainForm; }
  // The form is forgotten when it is freed.
  void SetMainForm(TCustomForm* form) noexcept { fMainForm = form; }
  // The main form's window has the taskbar button (true), not the
  // application's own window.
  bool MainFormOnTaskBar() const noexcept { return fMainFormOnTaskBar; }
  void SetMainFormOnTaskBar(bool value) noexcept { fMainFormOnTaskBar = value; }

  // The application's own hidden window on the current desktop, made when
  // first needed (and again on a desktop made later).
  WindowHandle Handle();

  void Terminate();
  bool Terminated() const noexcept { return fTerminated; }

  // Minimises (restores) the application's window and the main form's.
  void Minimize();
  void Restore();
  bool IsMinimized();

  // Handles the pending messages, timers and paints of the current desktop.
  void ProcessMessages();
  // Handles what is pending; with nothing to do, waits for the next message
  // (never spinning).
  void HandleMessage();

 private:
  friend class TCustomForm;
  void WindowDestroyed(WindowHandle window) override;
  // The application lets the session end.
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t message, std::uintptr_t,
                              std::intptr_t) override {
    return message == platform::WM_QUERYENDSESSION ? 1 : 0;
  }
  platform::TDesktop* fDesktop = nullptr;
  WindowHandle fHandle = 0;
  TCustomForm* fMainForm = nullptr;
  bool fMainFormOnTaskBar = false;
  bool fTerminated = false;
};

TApplication* Application() noexcept;

class TButton : public TCustomBorderedControl {
 public:
  const char* ClassName() const override { return "TButton"; }

  // The button Enter clicks in its form.
  bool Default() const noexcept { return fDefault; }
  void SetDefault(bool value) { fDefault = value; }
  // The button Esc clicks in its form.
  bool Cancel() const noexcept { return fCancel; }
  void SetCancel(bool value) { fCancel = value; }
  // Given to the form on a click (when not mrNone).
  TModalResult ModalResult() const noexcept { return fModalResult; }
  void SetModalResult(TModalResult value) { fModalResult = value; }

  // Clicks the button: the form gets ModalResult, then OnClick runs.
  void Click() override;

 protected:
  friend class TComponent;
  explicit TButton(TComponent* owner);
  void Paint() override;
  void TextChanged() override;
  void KeyDown(TVirtualKey& key, TShiftState shift) override;

 private:
  bool fDefault = false;
  bool fCancel = false;
  TModalResult fModalResult = mrNone;
};

// The form that holds control (itself when it is a form); nullptr when none.
TCustomForm* GetParentForm(TCustomBorderedControl& control);

}  // namespace tarvo
