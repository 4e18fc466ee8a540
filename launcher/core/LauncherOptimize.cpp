#include "core/ArchiveOptimize.h"
#include "core/LauncherWindow.h"
#include "core/TemplateFormat.h"

// WM_OPTIMIZE_ARCHIVE, sent by the options dialog (both parameters 0): rebuilds
// main.cvf without dead space. The rebuilt file replaces the archive in one
// step once it is complete on the disk, and a replace that fails is reported
// as a failure: main.cvf is then the old archive, whole. Returns 0.
LRESULT LauncherWindow::OnOptimizeArchive(WPARAM, LPARAM) {
    m_archive.Close();
    char archivePath[256];
    char outputPath[256];
    const bool paths = BuildPath("main.cvf", archivePath) && BuildPath("Optimized.sfs", outputPath);
    const quiv::OptimizeOutcome outcome =
        paths ? quiv::OptimizeArchive(m_archive, archivePath, outputPath) : quiv::OptimizeOutcome::OpenFailed;
    switch (outcome) {
    case quiv::OptimizeOutcome::OpenFailed: {
        char text[quiv::kStatusTextSize];
        quiv::FormatTemplate(text, sizeof text, MessageTable[1]);
        SetStatusText(text);
        break;
    }
    case quiv::OptimizeOutcome::Done:
        AfxMessageBox("sucessfully Optimized!", MB_OK);
        break;
    case quiv::OptimizeOutcome::CopyFailed:
    case quiv::OptimizeOutcome::ReplaceFailed:
        AfxMessageBox("Optimized fail!!", MB_OK);
        break;
    }
    return 0;
}
