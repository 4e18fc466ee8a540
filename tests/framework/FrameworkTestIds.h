/*
 * Gives a dialog and its controls distinct resource IDs, 300 to 308.
 */
#pragma once
#define IDD_PROBE 300
#define IDC_TEXT 301
#define IDC_CHECK 302
#define IDC_RADIO_A 303
#define IDC_RADIO_B 304
#define IDC_LABEL 305
#define IDC_RADIO_C 306
#define IDC_RADIO_D 307
#define IDC_OWNER 308
