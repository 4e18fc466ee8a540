#pragma once
// The options dialog: the game's display, sound, mouse, control-scheme and
// language settings in the settings file, and the archive rebuild command.
// It is handed what it reads (OptionsHost: the texts, the settings file) and
// asks its parent window for the rebuild. It never writes the key "version":
// that is the update run's alone, and the dialog's change of the file keeps
// whatever version the file holds at that moment.

#include <cstdint>

#include "framework/Controls.h"
#include "framework/Framework.h"

// What the options dialog needs of the window that owns it.
class OptionsHost {
public:
    virtual ~OptionsHost() = default;
    // Reloads the option texts in the chosen language; false when they are missing.
    virtual bool LoadOptionTexts() = 0;
    virtual const char* OptionText(int slot) const = 0;
    virtual const char* Message(int slot) const = 0;
    // The settings file's path; false when it is not known.
    virtual bool SettingsPath(char (&path)[256]) const = 0;
    // A line for the launcher's log.
    virtual void LogLine(const char* text) = 0;
};

class OptionsDialog : public CDialog {
public:
    explicit OptionsDialog(OptionsHost* host = nullptr);
    void SetHost(OptionsHost* host) { m_pHost = host; }

    // Dialog data, exchanged with the controls.
    int m_nHitEffect = 0;     // 1010: 0 off, 1 on
    int m_nShadow = 0;        // 1005-1007: radio index, -1 none
    int m_nGameType = 0;      // 1038-1039: control scheme, radio index
    int m_nSysMouse = 0;      // 1017: system cursor, 0 off, 1 on
    int m_nWindowMode = 0;    // 1037: 0 off, 1 on
    int m_nLanguage = 0;      // 1040-1041: radio index

    CComboBox m_cbScreen;     // 1004
    CSliderCtrl m_sliderEffect;  // 1030
    CSliderCtrl m_sliderBgm;     // 1036

protected:
    void DoDataExchange(CDataExchange* dx) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnDefaults();
    void OnOptimize();

    DECLARE_MESSAGE_MAP()

private:
    void ApplyOptionTexts();
    void ReadSettings(const char* path);
    bool WriteSettings(const char* path);

    OptionsHost* m_pHost;
};
