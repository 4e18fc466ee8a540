// The framework layer on the real window manager: binding, dispatch order,
// default processing, data exchange, reflection and the end of a window.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FrameworkTestIds.h"
#include "framework/Framework.h"

namespace {

constexpr UINT WM_PROBE = WM_USER + 40;
constexpr UINT WM_PROBE_UNMAPPED = WM_USER + 41;

class OwnerDrawn : public CWnd {
public:
    int drawn = 0;

protected:
    BOOL OnChildNotify(UINT message, WPARAM, LPARAM, LRESULT* result) override {
        if (message != WM_DRAWITEM) return FALSE;
        ++drawn;
        *result = TRUE;
        return TRUE;
    }
};

class ProbeDialog : public CDialog {
public:
    ProbeDialog() : CDialog(IDD_PROBE) {}

    std::vector<std::string> events;
    CString text = "hello";
    int check = 1;
    int radio = 2;
    int secondGroup = -1;
    OwnerDrawn owner;
    bool endInInit = false;
    int timerTicks = 0;

protected:
    void DoDataExchange(CDataExchange* dx) override {
        events.push_back(dx->m_bSaveAndValidate ? "save" : "load");
        DDX_Control(dx, IDC_OWNER, owner);
        DDX_Text(dx, IDC_TEXT, text);
        DDX_Check(dx, IDC_CHECK, check);
        DDX_Radio(dx, IDC_RADIO_A, radio);
        DDX_Radio(dx, IDC_RADIO_D, secondGroup);
    }
    BOOL OnInitDialog() override {
        events.push_back("init");
        CDialog::OnInitDialog();
        if (endInInit) PostMessage(WM_PROBE, 7, 8);
        return TRUE;
    }
    int OnCreate(LPCREATESTRUCT cs) {
        events.push_back(m_hWnd ? "create with window" : "create without window");
        return CDialog::OnCreate(cs);
    }
    LRESULT OnProbe(WPARAM wParam, LPARAM lParam) {
        events.push_back("probe " + std::to_string(wParam) + " " + std::to_string(lParam));
        // Exchange out, then change the controls and exchange out again.
        UpdateData(TRUE);
        ::SetDlgItemTextA(m_hWnd, IDC_TEXT, "typed");
        ::CheckDlgButton(m_hWnd, IDC_CHECK, BST_UNCHECKED);
        ::CheckRadioButton(m_hWnd, IDC_RADIO_A, IDC_RADIO_C, IDC_RADIO_B);
        UpdateData(TRUE);
        events.push_back("unmapped " + std::to_string(SendMessage(WM_PROBE_UNMAPPED)));
        SetTimer(3, 10);
        return 55;
    }
    void OnTimer(UINT_PTR id) {
        if (id == 3 && ++timerTicks == 2) {
            KillTimer(3);
            ::InvalidateRect(owner.m_hWnd, nullptr, TRUE);
            ::UpdateWindow(owner.m_hWnd);
            PostMessage(WM_COMMAND, IDOK);
        }
        CDialog::OnTimer(id);
    }
    void OnDestroy() {
        events.push_back("destroy");
        CDialog::OnDestroy();
    }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ProbeDialog, CDialog)
    ON_WM_CREATE()
    ON_WM_TIMER()
    ON_WM_DESTROY()
    ON_MESSAGE(WM_PROBE, OnProbe)
END_MESSAGE_MAP()

TEST(Framework, ModalDialogRunsItsWholeLife) {
    ProbeDialog dialog;
    dialog.endInInit = true;
    const INT_PTR result = dialog.DoModal();
    EXPECT_EQ(IDOK, result);
    EXPECT_EQ(nullptr, dialog.m_hWnd);

    const std::vector<std::string> expected = {
        "create with window", "init", "load", "probe 7 8", "save", "save", "unmapped 0", "save", "destroy"};
    EXPECT_EQ(expected, dialog.events);
    // Values the last exchange took from the controls.
    EXPECT_STREQ("typed", dialog.text);
    EXPECT_EQ(0, dialog.check);
    EXPECT_EQ(1, dialog.radio);
    EXPECT_EQ(-1, dialog.secondGroup);
    EXPECT_GE(dialog.owner.drawn, 1);
    EXPECT_EQ(2, dialog.timerTicks);
}

// The radio group runs past the static to C, so C has index 2; index 2
// loaded into the first group checks C and leaves A and B clear.
TEST(Framework, RadioIndexCountsOnlyRadioButtonsOfTheGroup) {
    class RadioDialog : public CDialog {
    public:
        RadioDialog() : CDialog(IDD_PROBE) {}
        UINT checkedA = 9, checkedB = 9, checkedC = 9, checkedD = 9;

    protected:
        BOOL OnInitDialog() override {
            int index = 2, none = -1;
            CDataExchange load(this, FALSE);
            DDX_Radio(&load, IDC_RADIO_A, index);
            DDX_Radio(&load, IDC_RADIO_D, none);
            checkedA = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_A);
            checkedB = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_B);
            checkedC = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_C);
            checkedD = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_D);
            EndDialog(IDCANCEL);
            return TRUE;
        }
    } dialog;
    EXPECT_EQ(IDCANCEL, dialog.DoModal());
    EXPECT_EQ(0u, dialog.checkedA);
    EXPECT_EQ(0u, dialog.checkedB);
    EXPECT_EQ(1u, dialog.checkedC);
    EXPECT_EQ(0u, dialog.checkedD);
}

// A modeless dialog that deletes itself after its window is gone.
class SelfDeleting : public CDialog {
public:
    explicit SelfDeleting(bool* deleted) : CDialog(IDD_PROBE), m_deleted(deleted) {}
    ~SelfDeleting() override { *m_deleted = true; }

protected:
    void PostNcDestroy() override { delete this; }

private:
    bool* m_deleted;
};

TEST(Framework, ModelessDialogIsBoundAndDeletesItselfAfterDestroy) {
    bool deleted = false;
    auto* dialog = new SelfDeleting(&deleted);
    ASSERT_TRUE(dialog->Create(IDD_PROBE, nullptr));
    HWND hWnd = dialog->m_hWnd;
    ASSERT_NE(nullptr, hWnd);
    EXPECT_EQ(dialog, CWnd::FromHandlePermanent(hWnd));
    CWnd* label = dialog->GetDlgItem(IDC_LABEL);
    ASSERT_NE(nullptr, label);
    EXPECT_EQ(::GetDlgItem(hWnd, IDC_LABEL), label->m_hWnd);
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(label->m_hWnd));
    ::DestroyWindow(hWnd);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(hWnd));
}

TEST(Framework, StringFormatsAndExposesItsBuffer) {
    CString s;
    s.Format("%s (%d%%)", "abcdefg...", 45);
    EXPECT_STREQ("abcdefg... (45%)", s);
    EXPECT_EQ(16, s.GetLength());
    char* buffer = s.GetBuffer(40);
    std::strcpy(buffer, "short");
    s.ReleaseBuffer();
    EXPECT_STREQ("short", s);
    EXPECT_TRUE(CString().IsEmpty());
    EXPECT_TRUE(CString(nullptr).IsEmpty());
}

}  // namespace
