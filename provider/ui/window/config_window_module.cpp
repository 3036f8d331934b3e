// qrvncdlg.so: the configuration dialog drawn with the toolkit. The provider loads it only
// when a display is there, so that the provider module itself never needs a window system.
#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/fl_ask.H>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "provider/ui/config_form.h"
#include "provider/ui/config_window.h"

// Last: the X11 headers define macros (None, Status) that clash with ordinary names.
#include <FL/x.H>

namespace qrvn::provider {
namespace {

// The window's fixed size; Run centres the window on the screen by these same values, so they must
// stay equal to the size the constructor gives the window.
constexpr int kWidth = 470;
constexpr int kHeight = 400;
// Label and text size that Text and Control give each visible widget; the baud-rate note is drawn
// one point smaller.
constexpr int kTextSize = 12;

// The dialog's window over one block; the widgets belong to the window.
class ConfigWindow {
 public:
  // Loads the form from the caller's block, then builds the widgets and sets them from it; the
  // block must outlive the window, since OnTapi and OnOk write into it.
  ConfigWindow(uint8_t* block, uint32_t size, bool validate);
  // Runs the dialog until OK, Cancel or closing; the DialogEnd value.
  int32_t Run();
  // OnValidate writes the check box into form_ as it changes, so this reports the box's last state
  // whether the dialog ended with OK or Cancel.
  bool Validate() const { return form_.validate; }

 private:
  // The toolkit calls a plain function with a void pointer; each callback is registered with this
  // as that pointer and casts it back.
  static void OnLinkType(Fl_Widget*, void* self);
  static void OnTapi(Fl_Widget* button, void* self);
  static void OnValidate(Fl_Widget*, void* self);
  static void OnOk(Fl_Widget*, void* self);
  static void OnCancel(Fl_Widget*, void* self);
  void ShowLinkType();
  void ShowValidate();
  // Copies the controls into form_, all but the Validate box, whose value OnValidate has already
  // put there.
  void ReadControls();
  void End(DialogEnd end);

  // The caller's configuration block, not owned; OnTapi changes its lines at once, before OK is
  // pressed.
  uint8_t* block_;
  ConfigForm form_;
  // Starts as Cancel; End overwrites it just before it hides the window.
  int32_t end_ = static_cast<int32_t>(DialogEnd::Cancel);
  // The window deletes each widget created while it was the current group, so the raw pointers
  // below only refer to widgets it owns.
  std::unique_ptr<Fl_Double_Window> window_;
  Fl_Round_Button* serial_ = nullptr;     // 1000
  Fl_Round_Button* ethernet_ = nullptr;   // 1001
  Fl_Box* portLabel_ = nullptr;           // 1012
  Fl_Box* speedLabel_ = nullptr;          // 1014
  Fl_Choice* port_ = nullptr;             // 1002
  Fl_Choice* speed_ = nullptr;            // 1003
  Fl_Input* ipAddress_ = nullptr;         // 1008
  Fl_Input* ipPort_ = nullptr;            // 1009
  Fl_Hold_Browser* lines_ = nullptr;      // 1015
  Fl_Button* on_ = nullptr;               // 1006
  Fl_Button* off_ = nullptr;              // 1007
  Fl_Check_Button* validate_ = nullptr;   // 1011
  Fl_Check_Button* logging_ = nullptr;    // 1013
  // The hidden controls are loaded from the form and read back by ReadControls, so StoreConfigForm
  // writes back the values they were given.
  Fl_Choice* pbxType_ = nullptr;          // 1010, hidden
  Fl_Round_Button* extVer10_ = nullptr;   // 1004, hidden
  Fl_Round_Button* extVer12_ = nullptr;   // 1005, hidden
  Fl_Check_Button* rebootMsg_ = nullptr;  // 1018, hidden
  Fl_Input* msgWait_ = nullptr;           // 1021, hidden
};

// Widgets made with new belong to the window being built, which deletes them with itself;
// the analyzer cannot see that hand-over.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
Fl_Box* Text(int x, int y, int w, int h, const char* text, Fl_Font face = FL_HELVETICA) {
  // copy_label keeps its own copy, so the text may be a temporary such as
  // form_.linkVersion.c_str().
  auto* box = new Fl_Box(x, y, w, h);
  box->copy_label(text);
  box->labelfont(face);
  box->labelsize(kTextSize);
  // The text sits inside the box at its top left and is clipped to it instead of spilling over
  // neighbouring widgets.
  box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  return box;
}

// Sets the label size of any widget and the text size only where the widget has textsize, chosen
// at compile time by the requires expression: Fl_Choice and Fl_Input get both sizes, a check
// button only the label size.
template <typename W>
W* Control(W* widget) {
  widget->labelsize(kTextSize);
  if constexpr (requires { widget->textsize(kTextSize); }) widget->textsize(kTextSize);
  return widget;
}

ConfigWindow::ConfigWindow(uint8_t* block, uint32_t size, bool validate)
    : block_(block), form_(LoadConfigForm(block, size, validate)) {
  // Created first: until end() is called, each widget made with new is added to this window.
  window_ = std::make_unique<Fl_Double_Window>(kWidth, kHeight, kDialogCaption);
  window_->callback(OnCancel, this);  // closing the window or Escape: Cancel

  // Each pair of radio buttons in a group of its own, so that one pair never clears the other.
  auto* linkType = new Fl_Group(15, 12, 190, 20);
  serial_ = Control(new Fl_Round_Button(15, 12, 80, 20, "Serial"));
  ethernet_ = Control(new Fl_Round_Button(100, 12, 90, 20, "Ethernet"));
  // As radio buttons in one group, setting one clears the other; both call OnLinkType, so the
  // labels and fields switch with them.
  for (Fl_Round_Button* option : {serial_, ethernet_}) {
    option->type(FL_RADIO_BUTTON);
    option->callback(OnLinkType, this);
  }
  linkType->end();
  // Both labels start empty; ShowLinkType gives them their text.
  portLabel_ = Text(15, 44, 80, 20, "");
  speedLabel_ = Text(15, 74, 80, 20, "");
  // port_ shares its place with ipAddress_, and speed_ with ipPort_; ShowLinkType shows only one
  // of each pair.
  port_ = Control(new Fl_Choice(100, 42, 130, 24));
  // COM1 to COM16 at indexes 0 to 15, then None at 16; form_.portItem is an index into this list.
  for (int i = 1; i <= 16; ++i) port_->add(("COM" + std::to_string(i)).c_str());
  port_->add("None");
  speed_ = Control(new Fl_Choice(100, 72, 130, 24));
  for (const char* item : kSpeedItems) speed_->add(item);
  // maximum_size caps how many characters can be typed into each address field.
  ipAddress_ = Control(new Fl_Input(100, 42, 140, 24));
  ipAddress_->maximum_size(kIpAddressChars);
  ipPort_ = Control(new Fl_Input(100, 72, 80, 24));
  ipPort_->maximum_size(kIpPortChars);
  Text(15, 110, 240, 140, kBaudRateNote)->labelsize(kTextSize - 1);

  validate_ = Control(new Fl_Check_Button(260, 12, 120, 20, "Validate"));
  validate_->callback(OnValidate, this);
  logging_ = Control(new Fl_Check_Button(260, 36, 140, 20, "Logging Mode"));
  Text(260, 70, 195, 16, kListHeading, FL_COURIER);
  lines_ = Control(new Fl_Hold_Browser(260, 88, 195, 162));
  lines_->textfont(FL_COURIER);
  // One browser line per entry of the block: browser line i + 1 stands for entry i, the numbering
  // OnTapi relies on.
  for (uint32_t i = 0; i < form_.entries; ++i) lines_->add(ConfigListLine(block_, i).c_str());
  // ON and OFF share OnTapi, which tells them apart by the button pointer.
  on_ = Control(new Fl_Button(260, 258, 60, 24, "ON"));
  off_ = Control(new Fl_Button(330, 258, 60, 24, "OFF"));
  on_->callback(OnTapi, this);
  off_->callback(OnTapi, this);

  Text(15, 300, 130, 18, "DriverVersion 1.2");
  Text(150, 300, 200, 18, kBuildText);
  Text(15, 322, 130, 18, "CommDriverVersion");
  Text(150, 322, 300, 18, form_.linkVersion.c_str());

  // Controls the dialog carries without showing them.
  pbxType_ = new Fl_Choice(0, 0, 10, 10, "PBX Type");
  // The hidden controls get no size or position of their own: they are never shown, only carry
  // their values through.
  for (const char* item : kPbxTypeItems) pbxType_->add(item);
  // A group of their own, so this radio pair never clears Serial or Ethernet.
  auto* extVersion = new Fl_Group(0, 0, 10, 10);
  extVer10_ = new Fl_Round_Button(0, 0, 10, 10, "Ext Ver1.0");
  extVer12_ = new Fl_Round_Button(0, 0, 10, 10, "Ext Ver1.2 above");
  extVer10_->type(FL_RADIO_BUTTON);
  extVer12_->type(FL_RADIO_BUTTON);
  extVersion->end();
  rebootMsg_ = new Fl_Check_Button(0, 0, 10, 10, "RebootMsg");
  msgWait_ = new Fl_Input(0, 0, 10, 10);
  msgWait_->maximum_size(kMsgWaitChars);
  for (Fl_Widget* hidden :
       std::initializer_list<Fl_Widget*>{pbxType_, extVersion, rebootMsg_, msgWait_}) {
    hidden->hide();
  }

  // A return button also fires on the Enter key.
  auto* ok = Control(new Fl_Return_Button(280, 362, 80, 26, "OK"));
  auto* cancel = Control(new Fl_Button(370, 362, 80, 26, "Cancel"));
  ok->callback(OnOk, this);
  cancel->callback(OnCancel, this);
  // end() stops adding widgets to the window; set_modal keeps other windows of the program from
  // taking input while it is shown.
  window_->end();
  window_->set_modal();

  // Values are set only after all widgets exist; setting a value does not run a callback, so
  // ShowLinkType and ShowValidate are called by hand at the end.
  pbxType_->value(form_.pbxTypeItem);
  (form_.serial ? serial_ : ethernet_)->setonly();
  rebootMsg_->value(form_.rebootMsg ? 1 : 0);
  (form_.extVersion10 ? extVer10_ : extVer12_)->setonly();
  port_->value(form_.portItem);
  speed_->value(form_.speedItem);
  ipAddress_->value(form_.ipAddress.c_str());
  ipPort_->value(form_.ipPort.c_str());
  msgWait_->value(form_.msgWait.c_str());
  logging_->value(form_.logging ? 1 : 0);
  validate_->value(form_.validate ? 1 : 0);
  ShowLinkType();
  ShowValidate();
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

int32_t ConfigWindow::Run() {
  // Centred on the screen: on a 1920 by 1080 screen the window's corner lands at (725, 340).
  window_->position((Fl::w() - kWidth) / 2, (Fl::h() - kHeight) / 2);
  // Fl::wait handles events until End, from OK, Cancel or closing, hides the window.
  window_->show();
  while (window_->shown()) Fl::wait();
  // Let the server see the window go before the caller carries on.
  Fl::flush();
  return end_;
}

void ConfigWindow::ShowLinkType() {
  // Ethernet is read as the opposite of Serial, since setonly always leaves one of the pair set.
  const bool serial = serial_->value() != 0;
  portLabel_->label(serial ? "Port:" : "IP Address");
  speedLabel_->label(serial ? "Baud rate:" : "IP Port");
  for (Fl_Widget* widget : std::initializer_list<Fl_Widget*>{port_, speed_, ipAddress_, ipPort_}) {
    // With serial set, serialControl matches for port_ and speed_, so they show and the two IP
    // fields hide; with Ethernet the other way round.
    const bool serialControl = widget == port_ || widget == speed_;
    if (serialControl == serial) {
      widget->show();
    } else {
      widget->hide();
    }
  }
  // Redraws so the changed label texts are painted.
  window_->redraw();
}

void ConfigWindow::ShowValidate() {
  // With Validate off, the list, ON, OFF and Logging are greyed out, but their values stay, and
  // ReadControls still reads Logging.
  for (Fl_Widget* widget : std::initializer_list<Fl_Widget*>{lines_, on_, off_, logging_}) {
    if (form_.validate) {
      widget->activate();
    } else {
      widget->deactivate();
    }
  }
}

void ConfigWindow::ReadControls() {
  form_.pbxTypeItem = pbxType_->value();
  form_.serial = serial_->value() != 0;
  form_.extVersion10 = extVer10_->value() != 0;
  form_.rebootMsg = rebootMsg_->value() != 0;
  form_.portItem = port_->value();
  form_.speedItem = speed_->value();
  form_.ipAddress = ipAddress_->value();
  form_.ipPort = ipPort_->value();
  form_.msgWait = msgWait_->value();
  form_.logging = logging_->value() != 0;
}

// Hiding the window ends the loop in Run, which then returns end_.
void ConfigWindow::End(DialogEnd end) {
  end_ = static_cast<int32_t>(end);
  window_->hide();
}

void ConfigWindow::OnLinkType(Fl_Widget*, void* self) {
  static_cast<ConfigWindow*>(self)->ShowLinkType();
}

void ConfigWindow::OnTapi(Fl_Widget* button, void* self) {
  auto* window = static_cast<ConfigWindow*>(self);
  const int selected = window->lines_->value();  // 1-based, 0 for none
  // With no line selected the buttons do nothing.
  if (selected <= 0) return;
  const auto i = static_cast<uint32_t>(selected - 1);
  // The change lands in the block at once; only when SetConfigLineTapi reports success is the
  // line's text rebuilt from the block.
  if (SetConfigLineTapi(window->block_, i, button == window->on_)) {
    window->lines_->text(selected, ConfigListLine(window->block_, i).c_str());
  }
}

void ConfigWindow::OnValidate(Fl_Widget*, void* self) {
  auto* window = static_cast<ConfigWindow*>(self);
  // Written into form_ at once, so Validate() has it however the dialog ends.
  window->form_.validate = window->validate_->value() != 0;
  window->ShowValidate();
}

void ConfigWindow::OnOk(Fl_Widget*, void* self) {
  auto* window = static_cast<ConfigWindow*>(self);
  window->ReadControls();
  // An empty text means the form passed its checks.
  const std::string problem = ConfigFormProblem(window->form_);
  if (!problem.empty()) {
    // The dialog stays open so that the address or port can be put right.
    fl_message_title(kDialogCaption);
    fl_alert("%s", problem.c_str());
    (window->ipAddress_->visible() ? window->ipAddress_ : window->ipPort_)->take_focus();
    // Returning without End leaves the window shown, so Run keeps waiting.
    return;
  }
  // The block is written only after the checks pass, then the dialog ends with Ok.
  StoreConfigForm(window->form_, window->block_);
  window->End(DialogEnd::Ok);
}

void ConfigWindow::OnCancel(Fl_Widget*, void* self) {
  // Serves the Cancel button and the window's own close callback.
  static_cast<ConfigWindow*>(self)->End(DialogEnd::Cancel);
}

}  // namespace
}  // namespace qrvn::provider

// C entry point of the module: returns a DialogEnd value or kConfigWindowNoDisplay; *validate is
// read as the Validate box's starting state and written back with its last state.
extern "C" __attribute__((visibility("default"))) int32_t QrvnConfigWindowRun(uint8_t* block,
                                                                              uint32_t size,
                                                                              int32_t* validate) {
  using namespace qrvn::provider;
  // Null pointers and blocks shorter than 148 bytes fail before any display is opened.
  if (block == nullptr || validate == nullptr || size < 148) {
    return static_cast<int32_t>(DialogEnd::Failed);
  }
  // The toolkit ends the process when it cannot open its display; opened here first, a
  // display that is not there is told to the provider instead.
  if (fl_display == nullptr) {
    // A null name opens the display named by the DISPLAY environment variable.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return kConfigWindowNoDisplay;
    // The toolkit then uses this connection instead of opening its own.
    fl_open_display(display);
  }
  try {
    ConfigWindow window(block, size, *validate != 0);
    const int32_t end = window.Run();
    *validate = window.Validate() ? 1 : 0;
    return end;
  } catch (...) {
    // Nothing crosses the module boundary: a failure is a failed dialog.
    return static_cast<int32_t>(DialogEnd::Failed);
  }
}
