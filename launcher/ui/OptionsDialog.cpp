#include "ui/OptionsDialog.h"

#include <cstdlib>

#include "core/LauncherMessages.h"
#include "core/LauncherSettings.h"
#include "core/MessageSlots.h"
#include "core/SettingsFile.h"
#include "resources/resource.h"

namespace {

// The index into this table is what the "screen" key stores, so reordering entries would change
// the meaning of saved settings. A new entry also needs the loop in OnInitDialog and the upper
// bound in ReadSettings raised.
const char* const kScreenModes[9] = {
    "800 x 600 16bit",  "800 x 600 32bit",  "1024 x 768 16bit", "1024 x 768 32bit",  "1280 x 800 32bit",
    "1440 x 900 32bit", "1280 x 720 32bit", "1600 x 900 32bit", "1920 x 1080 32bit",
};

// Control whose text an option text slot replaces; 0 is the caption.
struct OptionText {
    int control;
    int slot;
};
// A slot may serve several controls: 5 labels the low end of both sliders and 6 the high end.
const OptionText kOptionTexts[] = {
    {0, 21},
    {IDC_OPT_GROUP_SCREEN, 0},       {IDC_OPT_GROUP_SOUND, 1},        {IDC_OPT_EFFECT_LABEL, 2},
    {IDC_OPT_BGM_LABEL, 3},          {IDC_OPT_EFFECT_MIN, 5},         {IDC_OPT_BGM_MIN, 5},
    {IDC_OPT_EFFECT_MAX, 6},         {IDC_OPT_BGM_MAX, 6},            {IDC_OPT_GROUP_MOUSE, 7},
    {IDC_OPT_SYSTEM_CURSOR, 8},      {IDC_OPT_GROUP_SHADOW, 9},       {IDC_OPT_SHADOW_LOW, 10},
    {IDC_OPT_SHADOW_MEDIUM, 11},     {IDC_OPT_SHADOW_HIGH, 12},       {IDC_OPT_GROUP_EFFECT, 13},
    {IDC_OPT_HIT_EFFECT, 14},        {IDOK, 17},                      {IDCANCEL, 18},
    {IDC_OPT_OPTIMIZE, 19},          {IDC_OPT_DEFAULTS, 20},          {IDC_OPT_GROUP_LANGUAGE, 22},
    {IDC_OPT_LANGUAGE_CHOSEN, 23},   {IDC_OPT_LANGUAGE_DEFAULT, 24},  {IDC_OPT_WINDOW_MODE, 25},
    {IDC_OPT_GROUP_CONTROL, 26},     {IDC_OPT_CONTROL_OLD, 27},       {IDC_OPT_CONTROL_NEW, 28},
};

// A key's decimal value with the reader's default; non-numbers read as 0.
int ReadInt(const char* key, const char* fallback, const char* path) {
    // With no path the fallback itself is parsed, so ReadSettings fills the dialog with defaults
    // without touching a file.
    if (!path[0]) return std::atoi(fallback);
    char value[128] = {};
    ::GetPrivateProfileStringA(quiv::kSettingsSection, key, fallback, value, sizeof value, path);
    return std::atoi(value);
}

}  // namespace

BEGIN_MESSAGE_MAP(OptionsDialog, CDialog)
    ON_BN_CLICKED(IDC_OPT_DEFAULTS, OnDefaults)
    ON_BN_CLICKED(IDC_OPT_OPTIMIZE, OnOptimize)
END_MESSAGE_MAP()

OptionsDialog::OptionsDialog(OptionsHost* host) : CDialog(IDD_OPTIONS, nullptr), m_pHost(host) {}

void OptionsDialog::DoDataExchange(CDataExchange* dx) {
    CDialog::DoDataExchange(dx);
    // These three bind the member objects to their controls; the entries below copy values, in the
    // direction given by UpdateData.
    DDX_Control(dx, IDC_OPT_SCREEN, m_cbScreen);
    DDX_Control(dx, IDC_OPT_EFFECT_SOUND, m_sliderEffect);
    DDX_Control(dx, IDC_OPT_BGM_SOUND, m_sliderBgm);
    DDX_Check(dx, IDC_OPT_HIT_EFFECT, m_nHitEffect);
    // A radio entry names the first button of its group and exchanges an index: low is 0, medium
    // 1, high 2.
    DDX_Radio(dx, IDC_OPT_SHADOW_LOW, m_nShadow);
    DDX_Radio(dx, IDC_OPT_CONTROL_OLD, m_nGameType);
    DDX_Check(dx, IDC_OPT_SYSTEM_CURSOR, m_nSysMouse);
    DDX_Check(dx, IDC_OPT_WINDOW_MODE, m_nWindowMode);
    DDX_Radio(dx, IDC_OPT_LANGUAGE_DEFAULT, m_nLanguage);
}

BOOL OptionsDialog::OnInitDialog() {
    // Has to come first: the combo box and sliders used below are bound to their controls by
    // DoDataExchange.
    CDialog::OnInitDialog();
    // When the texts cannot be loaded, the controls keep those of the dialog template.
    if (m_pHost && m_pHost->LoadOptionTexts()) ApplyOptionTexts();

    m_cbScreen.ResetContent();
    for (int i = 0; i < 9; ++i) m_cbScreen.InsertString(i, kScreenModes[i]);
    // The ranges are set before ReadSettings, because a trackbar limits a position to its range: a
    // stored 9 then shows as 5.
    m_sliderBgm.SetRange(1, 5, FALSE);
    m_sliderEffect.SetRange(1, 5, FALSE);

    char path[256] = {};
    if (m_pHost && !m_pHost->SettingsPath(path)) path[0] = '\0';
    ReadSettings(path);
    // Shows the members that ReadSettings filled; the combo box and sliders already have their
    // values by then.
    UpdateData(FALSE);
    return TRUE;
}

void OptionsDialog::ApplyOptionTexts() {
    for (const OptionText& t : kOptionTexts) {
        const char* text = m_pHost->OptionText(t.slot);
        if (t.control == 0) {
            SetWindowText(text);
        } else {
            ::SetDlgItemTextA(m_hWnd, t.control, text);
        }
    }
}

// The sound levels are stored as the trackbar position (1 to 5) and read back
// the same way, so a dialog confirmed without changes keeps them.
void OptionsDialog::ReadSettings(const char* path) {
    const int screen = ReadInt("screen", "2", path);
    // A number outside the table clears the selection, so 9 becomes -1 and no mode is shown. The
    // default, 2, is "1024 x 768 16bit".
    m_cbScreen.SetCurSel(screen >= 0 && screen <= 8 ? screen : -1);
    // Any non-zero number counts as on, so a stored 7 becomes the 1 that the check box exchange
    // uses. The radio values below are taken as read, being indexes.
    m_nWindowMode = ReadInt("windowmode", "0", path) != 0 ? 1 : 0;
    m_sliderBgm.SetPos(ReadInt("BGMSound", "3", path));
    m_sliderEffect.SetPos(ReadInt("EffectSound", "3", path));
    m_nSysMouse = ReadInt("sysmouse", "1", path) != 0 ? 1 : 0;
    m_nShadow = ReadInt("shadow", "1", path);
    m_nHitEffect = ReadInt("effect", "1", path) != 0 ? 1 : 0;
    m_nGameType = ReadInt("GameType", "0", path);
    m_nLanguage = ReadInt("Language", "0", path);
}

// The nine keys change together or not at all.
bool OptionsDialog::WriteSettings(const char* path) {
    quiv::SettingsTransaction change(path);
    change.SetInt("screen", m_cbScreen.GetCurSel());
    change.SetInt("windowmode", m_nWindowMode);
    change.SetInt("BGMSound", m_sliderBgm.GetPos());
    change.SetInt("EffectSound", m_sliderEffect.GetPos());
    change.SetInt("sysmouse", m_nSysMouse);
    change.SetInt("shadow", m_nShadow);
    change.SetInt("effect", m_nHitEffect);
    change.SetInt("GameType", m_nGameType);
    change.SetInt("Language", m_nLanguage);
    return change.Commit();
}

void OptionsDialog::OnOK() {
    UpdateData(TRUE);
    char path[256] = {};
    // No settings file is written where the main window's folder is unknown:
    // an empty path would make the system put it in the Windows folder.
    if (m_pHost && m_pHost->SettingsPath(path) && !WriteSettings(path)) {
        m_pHost->LogLine("Not Saved VeltoBrask.ini");
    }
    EndDialog(IDOK);
}

void OptionsDialog::OnDefaults() {
    // Changes only what the dialog shows. Nothing reaches the file until OK, so Cancel still
    // leaves the saved settings alone.
    m_cbScreen.SetCurSel(0);
    m_sliderBgm.SetPos(3);
    m_sliderEffect.SetPos(3);
    m_nHitEffect = 1;
    m_nShadow = 1;
    m_nGameType = 0;
    m_nSysMouse = 1;
    m_nWindowMode = 0;
    m_nLanguage = 1;
    UpdateData(FALSE);
}

void OptionsDialog::OnOptimize() {
    const char* question = m_pHost ? m_pHost->Message(quiv::slot::kOptimizeQuestion) : "";
    if (MessageBox(question, nullptr, MB_YESNO) == IDNO) return;
    if (HWND parent = ::GetParent(m_hWnd)) ::SendMessageA(parent, WM_OPTIMIZE_ARCHIVE, 0, 0);
}
