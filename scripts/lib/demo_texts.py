#!/usr/bin/env python3
"""Writes the launcher's four text tables for the demo game directory into a
folder: UpdaterMsg.dat and UpdaterOptionText.dat in Korean (code page 949, the
launcher's ANSI code page for that language), UpdaterMsg_eng.dat and
UpdaterOptionText_eng.dat in English. One "number<TAB>text" line a slot.

  demo_texts.py OUTDIR"""
import sys
from pathlib import Path

MESSAGES = {
    0: ("게임 실행 파일(_____Brask.exe)이 없습니다. 게임을 다시 설치해 주세요.",
        "The game program (_____Brask.exe) is missing. Please reinstall the game."),
    1: ("받은 패치 파일을 열 수 없습니다.", "The downloaded patch could not be opened."),
    2: ("패치를 main.cvf에 적용하지 못했습니다.", "The patch could not be applied to main.cvf."),
    4: ("%s 파일을 받는 중 네트워크 오류가 발생했습니다.", "A network error stopped the update while fetching %s."),
    5: ("오류 코드: %u", "Error code: %u"),
    6: ("연결 상태를 확인한 뒤 다시 시도해 주세요.", "Please check your connection and try again."),
    7: ("문제가 계속되면 고객 지원에 문의해 주세요.", "If the problem persists, please contact support."),
    8: ("서버에서 업데이트 파일을 찾을 수 없습니다.", "An update file was not found on the server."),
    9: ("%s 적용 중...", "Applying %s..."),
    10: ("새 버전이 있습니다. 파일을 확인합니다...", "A new version is available. Checking files..."),
    11: ("업데이트 서버에 연결할 수 없습니다. 잠시 후 다시 시도해 주세요.",
         "Cannot reach the update server. Please try again later."),
    12: ("업데이트에 실패했습니다.", "The update failed."),
    13: ("업데이트 서버에 연결하는 중...", "Connecting to the update server..."),
    14: ("업데이트를 마치지 못했습니다.", "The update could not be completed."),
    15: ("게임 아카이브를 지금 최적화할까요? 시간이 걸릴 수 있습니다.",
         "Optimize the game archive now? This may take a while."),
    16: ("업데이트를 받는 중...", "Downloading updates..."),
    17: ("모든 업데이트를 적용했습니다 (100%%).", "All updates applied (100%%)."),
    18: ("게임이 최신 버전입니다.", "The game is up to date."),
}

OPTIONS = {
    0: ("[해상도]", "[Resolution]"), 1: ("[사운드]", "[Sound]"), 2: ("효과음", "Effects"), 3: ("배경음", "Music"),
    5: ("MIN", "MIN"), 6: ("MAX", "MAX"), 7: ("[마우스]", "[Mouse]"), 8: ("시스템 커서 사용", "Use system cursor"),
    9: ("[그림자]", "[Shadow]"), 10: ("하(없음)", "Low (none)"), 11: ("중(권장)", "Medium (recommended)"),
    12: ("상", "High"), 13: ("[효과]", "[Effect]"), 14: ("타격효과", "Hit effect"), 17: ("저장", "Save"),
    18: ("취소", "Cancel"), 19: ("최적화", "Optimize"), 20: ("기본값", "Defaults"), 21: ("옵션", "Options"),
    22: ("[언어]", "[Language]"), 23: ("선택언어", "Chosen language"), 24: ("기본언어", "Default language"),
    25: ("창모드", "Window mode"), 26: ("[조작]", "[Controls]"), 27: ("구 조작법", "Old controls"),
    28: ("신 조작법", "New controls"),
}


def table(entries, language, encoding, limit):
    lines = ["// Velto Brask launcher texts"]
    for slot, texts in sorted(entries.items()):
        text = texts[language]
        assert len(text.encode(encoding)) <= limit, (slot, text)
        lines.append(f"{slot}\t{text}")
    return ("\n".join(lines) + "\n").encode(encoding)


def main(out):
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "UpdaterMsg.dat").write_bytes(table(MESSAGES, 0, "cp949", 255))
    (out / "UpdaterMsg_eng.dat").write_bytes(table(MESSAGES, 1, "ascii", 255))
    (out / "UpdaterOptionText.dat").write_bytes(table(OPTIONS, 0, "cp949", 31))
    (out / "UpdaterOptionText_eng.dat").write_bytes(table(OPTIONS, 1, "ascii", 31))


if __name__ == "__main__":
    main(sys.argv[1])
