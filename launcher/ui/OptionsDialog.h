#pragma once
// The options dialog: the game's display, sound, mouse, control-scheme and
// language settings in the settings file, and the archive rebuild command.
// It reaches the main window (texts, base directory, version, the rebuild
// request) as its parent window.

#include <cstdint>

#include "framework/Controls.h"
#include "framework/Framework.h"

class LauncherWindow;

class OptionsDialog : public CDialog {
public:
    OptionsDialog();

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
    LauncherWindow* MainWindow() const;
    void ApplyOptionTexts(const LauncherWindow& main);
    void ReadSettings(const char* path);
    void WriteSettings(const char* path, std::int32_t version);
};
