// The framework layer on the real window manager: binding, dispatch order,
// default processing, data exchange, reflection and the end of a window.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "FrameworkTestIds.h"
#include "framework/Framework.h"

namespace {

constexpr UINT WM_PROBE = WM_USER + 40;
// Has no entry in ProbeDialog's message map, so sending it exercises default processing; the
// logged "unmapped 0" is the result that comes back.
constexpr UINT WM_PROBE_UNMAPPED = WM_USER + 41;

// Stands for an owner-drawn button whose parent receives WM_DRAWITEM; the count rises only if the
// framework reflects that message to the child object.
class OwnerDrawn : public CWnd {
public:
    // Tested only as at least 1, since the system decides how often the control is drawn.
    int drawn = 0;

protected:
    BOOL OnChildNotify(UINT message, WPARAM, LPARAM, LRESULT* result) override {
        // FALSE leaves other messages to the parent; for a draw request both the result and the
        // return value are TRUE, which marks it as handled.
        if (message != WM_DRAWITEM) return FALSE;
        ++drawn;
        *result = TRUE;
        return TRUE;
    }
};

// Logs the order of its handlers in events and drives itself to its end: OnInitDialog posts
// WM_PROBE, OnProbe starts a timer, and the second tick posts IDOK.
class ProbeDialog : public CDialog {
public:
    ProbeDialog() : CDialog(IDD_PROBE) {}

    std::vector<std::string> events;
    CString text = "hello";
    int check = 1;
    // Zero-based index within the group: 2 loads button C, and after OnProbe checks B the next
    // save brings back 1.
    int radio = 2;
    // -1 means that no button of the group is checked; it must survive the load and the saves
    // unchanged.
    int secondGroup = -1;
    OwnerDrawn owner;
    // Does not end the dialog inside OnInitDialog; it posts the message that starts the chain
    // leading to IDOK. Left false, nothing in this class closes the dialog.
    bool endInInit = false;
    int timerTicks = 0;

protected:
    // Serves both directions, so the log tells a load from a save by the flag in dx.
    void DoDataExchange(CDataExchange* dx) override {
        events.push_back(dx->m_bSaveAndValidate ? "save" : "load");
        // Binds owner to its control; without this the reflected draw request would not reach
        // owner, and OnTimer would have no window handle to repaint.
        DDX_Control(dx, IDC_OWNER, owner);
        DDX_Text(dx, IDC_TEXT, text);
        DDX_Check(dx, IDC_CHECK, check);
        DDX_Radio(dx, IDC_RADIO_A, radio);
        DDX_Radio(dx, IDC_RADIO_D, secondGroup);
    }
    BOOL OnInitDialog() override {
        // Logged before the base call, because the base class runs the loading exchange; this
        // gives "init" and then "load".
        events.push_back("init");
        CDialog::OnInitDialog();
        // Posted, not sent, so that OnProbe runs from the message loop after initialisation has
        // returned.
        if (endInInit) PostMessage(WM_PROBE, 7, 8);
        return TRUE;
    }
    int OnCreate(LPCREATESTRUCT cs) {
        // Shows whether the object is already bound to its window when WM_CREATE arrives, which
        // handlers using m_hWnd at that point depend on.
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
        // The first save reads back what was loaded; this one must pick up "typed", the cleared
        // check box and radio index 1.
        UpdateData(TRUE);
        events.push_back("unmapped " + std::to_string(SendMessage(WM_PROBE_UNMAPPED)));
        SetTimer(3, 10);
        // WM_PROBE was posted by OnInitDialog, so nobody receives this value.
        return 55;
    }
    void OnTimer(UINT_PTR id) {
        // The comparison with exactly 2 lets the closing steps run once, even if another tick were
        // handled afterwards.
        if (id == 3 && ++timerTicks == 2) {
            KillTimer(3);
            ::InvalidateRect(owner.m_hWnd, nullptr, TRUE);
            ::UpdateWindow(owner.m_hWnd);
            // UpdateWindow has painted synchronously by now, so the owner-drawn control is drawn
            // before IDOK is taken from the queue and closes the dialog.
            PostMessage(WM_COMMAND, IDOK);
        }
        CDialog::OnTimer(id);
    }
    void OnDestroy() {
        // Comes last in the expected log, after the save that IDOK causes.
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
    // The object outlives its window, so the handle must be cleared once DoModal returns.
    EXPECT_EQ(nullptr, dialog.m_hWnd);

    // Of the three saves, the first two come from OnProbe around its changes to the controls, and
    // the third from the IDOK that closes the dialog.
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
        // 9 is no state that IsDlgButtonChecked returns, so a check that did not run cannot pass
        // for a result.
        UINT checkedA = 9, checkedB = 9, checkedC = 9, checkedD = 9;

    protected:
        BOOL OnInitDialog() override {
            int index = 2, none = -1;
            // FALSE selects loading, from the variables into the controls. The exchange is built
            // by hand, so only the two radio groups take part.
            CDataExchange load(this, FALSE);
            DDX_Radio(&load, IDC_RADIO_A, index);
            DDX_Radio(&load, IDC_RADIO_D, none);
            checkedA = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_A);
            checkedB = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_B);
            checkedC = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_C);
            checkedD = ::IsDlgButtonChecked(m_hWnd, IDC_RADIO_D);
            // The states are read before this call, while the controls certainly exist.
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
    // The flag belongs to the caller and must outlive the dialog, since the destructor writes to
    // it.
    explicit SelfDeleting(bool* deleted) : CDialog(IDD_PROBE), m_deleted(deleted) {}
    ~SelfDeleting() override { *m_deleted = true; }

protected:
    // Deletes the object, so it must come from new and must not be touched after its window is
    // destroyed.
    void PostNcDestroy() override { delete this; }

private:
    bool* m_deleted;
};

TEST(Framework, ModelessDialogIsBoundAndDeletesItselfAfterDestroy) {
    bool deleted = false;
    auto* dialog = new SelfDeleting(&deleted);
    ASSERT_TRUE(dialog->Create(IDD_PROBE, nullptr));
    // Kept separately because the dialog object is gone after DestroyWindow, while the last check
    // still needs the handle.
    HWND hWnd = dialog->m_hWnd;
    ASSERT_NE(nullptr, hWnd);
    EXPECT_EQ(dialog, CWnd::FromHandlePermanent(hWnd));
    CWnd* label = dialog->GetDlgItem(IDC_LABEL);
    ASSERT_NE(nullptr, label);
    EXPECT_EQ(::GetDlgItem(hWnd, IDC_LABEL), label->m_hWnd);
    // The label was not bound to an object of its own, so GetDlgItem supplies a wrapper that the
    // permanent map does not know.
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(label->m_hWnd));
    ::DestroyWindow(hWnd);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(hWnd));
}

// ---------------------------------------------------------------- templates

// The debug lines of this process, as a debugger would see them.
class DebugLines {
public:
    // The 1 puts the handler at the front of the chain. Clearing the list drops lines left by an
    // earlier instance.
    DebugLines() : m_handler(::AddVectoredExceptionHandler(1, &DebugLines::Handler)) { Lines().clear(); }
    ~DebugLines() { ::RemoveVectoredExceptionHandler(m_handler); }
    // Static because the exception handler gets no pointer to the object; all instances therefore
    // share one list, and only one should be in use at a time.
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* e) {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        // OutputDebugStringA raises this exception with the length in parameter 0 and the address
        // of the text in parameter 1.
        if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
            Lines().emplace_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
        }
        // The handler only listens; the search must go on so that the debug output is dealt with
        // as usual.
        return EXCEPTION_CONTINUE_SEARCH;
    }
    void* m_handler;
};

// Ends itself as soon as it is initialised; counts what its handlers saw.
class EndAtOnce : public CDialog {
public:
    explicit EndAtOnce(UINT id) : CDialog(id) {}
    int created = 0;
    int initialised = 0;

protected:
    int OnCreate(LPCREATESTRUCT cs) {
        ++created;
        return CDialog::OnCreate(cs);
    }
    BOOL OnInitDialog() override {
        ++initialised;
        CDialog::OnInitDialog();
        // For the modal case this makes DoModal return IDOK at once. The modeless window is still
        // expected to exist after Create, and the test destroys it itself.
        EndDialog(IDOK);
        return TRUE;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(EndAtOnce, CDialog)
    ON_WM_CREATE()
END_MESSAGE_MAP()

TEST(Framework, TemplatesOfAnotherWindowClassAreRefused) {
    struct Case {
        UINT id;
        const char* name;
        bool accepted;
    };
    const Case cases[] = {
        {IDD_PROBE, "the framework's class", true},
        {IDD_PROBE_MENU, "a named menu before the class", true},
        {IDD_PROBE_OLD_FORMAT, "old format, a numbered menu, the class in lower case", true},
        {IDD_PROBE_PLAIN, "no class: the system's dialog class", false},
        {IDD_PROBE_OTHER, "a class that runs on past the name", false},
        {IDD_PROBE_OLD_OTHER, "old format, a class that stops short", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Constructed anew for each case, which empties the list, so the lines compared at the end
        // belong to this case alone.
        DebugLines debug;
        EndAtOnce modal(c.id);
        EXPECT_EQ(modal.DoModal(), c.accepted ? IDOK : -1);
        EXPECT_EQ(modal.LastFault(), c.accepted ? DialogFault::None : DialogFault::NotDialogClass);
        EXPECT_EQ(modal.initialised, c.accepted ? 1 : 0) << "a refused template ran no handler";

        // A second object, so that its counters start from zero again.
        EndAtOnce modeless(c.id);
        EXPECT_EQ(modeless.Create(c.id) != FALSE, c.accepted);
        EXPECT_EQ(modeless.created, c.accepted ? 1 : 0);
        EXPECT_EQ(modeless.m_hWnd != nullptr, c.accepted);
        if (modeless.m_hWnd) ::DestroyWindow(modeless.m_hWnd);

        // The line is expected twice for a refused template, once from DoModal and once from
        // Create.
        const std::string line = "QuivUpdater: dialog template " + std::to_string(c.id) +
                                 " is not of the window class QuivDialog\n";
        const std::vector<std::string> expected = c.accepted ? std::vector<std::string>{} : std::vector<std::string>{line, line};
        EXPECT_EQ(DebugLines::Lines(), expected);
    }
    // An absent template must be reported differently from one of the wrong class, though DoModal
    // returns -1 for both.
    EndAtOnce missing(999);
    EXPECT_EQ(missing.DoModal(), -1);
    EXPECT_EQ(missing.LastFault(), DialogFault::NoTemplate);
}

// Damaged templates: cut short anywhere, they are refused without a read
// past their end.
TEST(Framework, DamagedTemplatesAreRefused) {
    HRSRC resource = ::FindResourceA(nullptr, MAKEINTRESOURCEA(IDD_PROBE_MENU), reinterpret_cast<LPCSTR>(RT_DIALOG));
    ASSERT_NE(resource, nullptr);
    const DWORD size = ::SizeofResource(nullptr, resource);
    // The pointer refers to the loaded module's own data, so there is nothing to free.
    const auto* bytes = static_cast<const unsigned char*>(::LockResource(::LoadResource(nullptr, resource)));
    ASSERT_TRUE(DialogTemplateHasFrameworkClass(bytes, size));
    // The class name ends 26 + 2 * 10 ("PROBEMENU" and its end) + 2 * 11 bytes in.
    const DWORD classEnd = 26 + 20 + 22;
    // Runs from 0 to 67; the last cut removes just one byte of the class name's terminator and
    // must still be refused.
    for (DWORD cut = 0; cut < classEnd; ++cut) {
        // An exact-size copy puts the end of the allocation at the cut, where a memory checker can
        // notice a read beyond it.
        const std::vector<unsigned char> part(bytes, bytes + cut);
        EXPECT_FALSE(DialogTemplateHasFrameworkClass(part.data(), cut)) << "cut at " << cut;
    }
    // The first 68 bytes are enough for a yes: what follows the class name does not matter to this
    // check.
    EXPECT_TRUE(DialogTemplateHasFrameworkClass(bytes, classEnd));
    EXPECT_FALSE(DialogTemplateHasFrameworkClass(nullptr, 0));
}

// ---------------------------------------------------------------- owners

TEST(Owners, GdiObjectsGoWithTheirOwnerUnlessDetached) {
    HGDIOBJ deleted = nullptr;
    HGDIOBJ detached = nullptr;
    {
        CBrush brush;
        ASSERT_TRUE(brush.CreateSolidBrush(RGB(1, 2, 3)));
        // Only the raw handle is copied; the brush remains the owner and deletes the object at the
        // end of the block.
        deleted = brush.m_hObject;
        CRgn region;
        const RECT r{0, 0, 4, 4};
        ASSERT_TRUE(region.CreateRectRgnIndirect(&r));
        // Ownership passes to the test here, so the region survives the block and has to be
        // deleted by hand.
        detached = region.Detach();
    }
    EXPECT_EQ(::GetObjectType(deleted), 0u) << "the brush outlived its owner";
    EXPECT_EQ(::GetObjectType(detached), static_cast<DWORD>(OBJ_REGION));
    ::DeleteObject(detached);
}

TEST(Owners, SelectionPutsThePreviousObjectBack) {
    CDC memory;
    ASSERT_TRUE(memory.CreateCompatibleDC(nullptr));
    const HGDIOBJ original = ::GetCurrentObject(memory, OBJ_BITMAP);
    CBitmap first, second;
    // A context from GetDC must go back through ReleaseDC, which is why it is detached from its
    // wrapper below.
    CDC screen(::GetDC(nullptr));
    ASSERT_TRUE(first.CreateCompatibleBitmap(&screen, 2, 2));
    ASSERT_TRUE(second.CreateCompatibleBitmap(&screen, 2, 2));
    ::ReleaseDC(nullptr, screen.Detach());
    {
        CSelection selection(memory, first);
        EXPECT_EQ(::GetCurrentObject(memory, OBJ_BITMAP), first.m_hObject);
        // Selecting again undoes the first selection: the context's own
        // bitmap, not the first picture, is what comes back at the end.
        EXPECT_TRUE(selection.Select(memory, second));
        EXPECT_EQ(::GetCurrentObject(memory, OBJ_BITMAP), second.m_hObject);
        // A failed selection still undoes the one before it, so the context is left with its
        // original bitmap.
        EXPECT_FALSE(selection.Select(memory, nullptr));
        EXPECT_EQ(::GetCurrentObject(memory, OBJ_BITMAP), original);
        // Selects once more so that the destructor has something to undo when the block ends.
        EXPECT_TRUE(selection.Select(memory, second));
    }
    EXPECT_EQ(::GetCurrentObject(memory, OBJ_BITMAP), original);
    // Neither picture is held by the context any more, so both can go.
    EXPECT_TRUE(first.DeleteObject());
    EXPECT_TRUE(second.DeleteObject());
}

TEST(Owners, NewMappingOnlyWhenTheNameIsFree) {
    // The process id keeps runs at the same time from meeting each other's objects.
    const std::string name = "QuivOwnersTest" + std::to_string(::GetCurrentProcessId());
    CFileMapping mine;
    ASSERT_EQ(mine.CreateNew(name.c_str(), 64, nullptr), CFileMapping::Outcome::Created);
    CMappedView view;
    ASSERT_TRUE(view.Map(mine.Get(), FILE_MAP_ALL_ACCESS, 64));
    static_cast<char*>(view.Get())[0] = 'q';

    CFileMapping second;
    EXPECT_EQ(second.CreateNew(name.c_str(), 64, nullptr), CFileMapping::Outcome::Existed);
    EXPECT_FALSE(second) << "an existing mapping is not held";
    // Named mutexes and mappings share one namespace, so a mutex of that name prevents the mapping
    // from being created, which is a different outcome from finding an existing mapping.
    CHandle mutex(::CreateMutexA(nullptr, FALSE, (name + "Mutex").c_str()));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(second.CreateNew((name + "Mutex").c_str(), 64, nullptr), CFileMapping::Outcome::NameTaken);

    // A mapped view keeps its mapping object alive, so the view has to go as well as the handle.
    view.Unmap();
    mine.Close();
    // Opening by name fails only when no handle is left, so this also shows that the refused
    // second attempt kept none.
    CHandle reopened(::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()));
    EXPECT_FALSE(reopened) << "the mapping outlived its owner";
}

TEST(Owners, CurrentUserSecurityGrantsOnlyTheUser) {
    CCurrentUserSecurity security;
    ASSERT_TRUE(security.Init(EVENT_ALL_ACCESS));
    const std::string name = "QuivOwnersSecured" + std::to_string(::GetCurrentProcessId());
    CHandle event(::CreateEventA(security.Attributes(), TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(event);
    // The object's access list holds one entry: the process's user.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The returned dacl points into descriptor, so descriptor may be freed only after the last use
    // of the list and its entry.
    ASSERT_EQ(::GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // A null list would grant everyone full access, so it must be ruled out before the entries are
    // counted.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, 0, &ace));
    // The type is checked first because the cast to ACCESS_ALLOWED_ACE below is valid only for
    // this kind of entry.
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    HANDLE rawToken = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken));
    CHandle token(rawToken);
    // Holds the TOKEN_USER structure followed by the SID it points to; a SID takes at most 68
    // bytes, so 256 are enough.
    unsigned char user[256];
    DWORD length = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    // SidStart is the first part of a SID stored inside the entry, so its address serves as the
    // SID pointer.
    EXPECT_TRUE(::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                           reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
    ::LocalFree(descriptor);
}

TEST(Framework, StringFormatsAndExposesItsBuffer) {
    CString s;
    s.Format("%s (%d%%)", "abcdefg...", 45);
    EXPECT_STREQ("abcdefg... (45%)", s);
    // Ten characters for "abcdefg..." and six for " (45%)"; the doubled percent sign yields one.
    EXPECT_EQ(16, s.GetLength());
    char* buffer = s.GetBuffer(40);
    std::strcpy(buffer, "short");
    // Takes the length anew from the terminator that strcpy wrote; writing into the buffer does
    // not update it.
    s.ReleaseBuffer();
    EXPECT_STREQ("short", s);
    EXPECT_TRUE(CString().IsEmpty());
    // A null pointer must be accepted and give an empty string.
    EXPECT_TRUE(CString(nullptr).IsEmpty());
}

}  // namespace
