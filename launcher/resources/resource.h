// Resource and control ids of the launcher (dialogs, bitmaps, icon).
// Shared by QuivUpdater.rc and the C++ code; plain #defines so that the
// resource compiler reads it too.
#pragma once

// Dialogs
#define IDD_LAUNCHER                102
#define IDD_OPTIONS                 134
#define IDD_NEWS                    147

// Icon
#define IDI_LAUNCHER                128

// Bitmaps: main window skins and their blink pictures
#define IDB_BLINK_0                 135
#define IDB_BLINK_1                 169
#define IDB_SKIN_1                  170
#define IDB_SKIN_0                  171

// Bitmaps: news window, folded to its strip and open
#define IDB_NEWS_FOLDED             172
#define IDB_NEWS_OPEN               173

// Bitmaps: image buttons, default language (16 bits per pixel)
#define IDB_RUN_NORMAL              136
#define IDB_RUN_PRESSED             137
#define IDB_RUN_DISABLED            138
#define IDB_CANCEL_NORMAL           139
#define IDB_CANCEL_PRESSED          140
#define IDB_CANCEL_DISABLED         141
#define IDB_OPTIONS_NORMAL          142
#define IDB_OPTIONS_PRESSED         143
#define IDB_OPTIONS_DISABLED        144

// Bitmaps: image buttons, chosen language (32 bits per pixel)
#define IDB_RUN_NORMAL_ENG          200
#define IDB_RUN_PRESSED_ENG         201
#define IDB_RUN_DISABLED_ENG        202
#define IDB_CANCEL_NORMAL_ENG       203
#define IDB_CANCEL_PRESSED_ENG      204
#define IDB_CANCEL_DISABLED_ENG     205
#define IDB_OPTIONS_NORMAL_ENG      206
#define IDB_OPTIONS_PRESSED_ENG     207
#define IDB_OPTIONS_DISABLED_ENG    208

// Main window (dialog 102)
#define IDC_CANCEL_BUTTON           1000
#define IDC_PROGRESS                1001
#define IDC_STATUS                  1002
#define IDC_RUN_BUTTON              1003
#define IDC_OPTIONS_BUTTON          1004

// Options dialog (dialog 134)
#define IDC_OPT_DEFAULTS            1003
#define IDC_OPT_SCREEN              1004
#define IDC_OPT_SHADOW_LOW          1005
#define IDC_OPT_SHADOW_MEDIUM       1006
#define IDC_OPT_SHADOW_HIGH         1007
#define IDC_OPT_HIT_EFFECT          1010
#define IDC_OPT_OPTIMIZE            1014
#define IDC_OPT_SYSTEM_CURSOR       1017
#define IDC_OPT_GROUP_SCREEN        1019
#define IDC_OPT_GROUP_SOUND         1020
#define IDC_OPT_GROUP_MOUSE         1024
#define IDC_OPT_GROUP_SHADOW        1025
#define IDC_OPT_GROUP_EFFECT        1026
#define IDC_OPT_GROUP_CONTROL       1027
#define IDC_OPT_GROUP_LANGUAGE      1028
#define IDC_OPT_EFFECT_SOUND        1030
#define IDC_OPT_EFFECT_LABEL        1031
#define IDC_OPT_EFFECT_MIN          1032
#define IDC_OPT_EFFECT_MAX          1033
#define IDC_OPT_BGM_MIN             1034
#define IDC_OPT_BGM_MAX             1035
#define IDC_OPT_BGM_SOUND           1036
#define IDC_OPT_WINDOW_MODE         1037
#define IDC_OPT_CONTROL_OLD         1038
#define IDC_OPT_CONTROL_NEW         1039
#define IDC_OPT_LANGUAGE_DEFAULT    1040
#define IDC_OPT_LANGUAGE_CHOSEN     1041
#define IDC_OPT_BGM_LABEL           1044

// News window (dialog 147): the browser control, created at run time
#define IDC_NEWS_BROWSER            1014
