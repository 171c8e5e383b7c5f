// The batch tool's string table: every text the user sees, English and
// Korean, chosen by the calling thread's UI language (the dialogs run on the
// program's main thread). Read only; safe from any thread.
#pragma once

#include <span>
#include <string>

#include "platform/win32/strings.h"

// Texts of the program.
constexpr UINT IDS_ABOUTBOX = 101;            // "About" command
constexpr UINT IDS_BROWSE_TITLE = 102;        // folder browser title
constexpr UINT IDS_FILE_COUNT = 104;          // "%d" rows
constexpr UINT IDS_SCAN_FIRST = 201;
constexpr UINT IDS_QUALITY_RANGE = 202;
constexpr UINT IDS_NO_SOURCE_FOLDER = 203;
constexpr UINT IDS_NO_DEST_FOLDER = 204;
constexpr UINT IDS_DEST_INSIDE_SOURCE = 205;
constexpr UINT IDS_NO_ENCODER = 206;          // "%s": the system's message
constexpr UINT IDS_ENCODER_NOT_REGISTERED = 207;  // the "%s" of IDS_NO_ENCODER for 0x80040154
constexpr UINT IDS_COLUMN_PATH = 301;
constexpr UINT IDS_COLUMN_QUALITY = 302;
constexpr UINT IDS_COLUMN_SIZE = 303;
constexpr UINT IDS_COLUMN_NEW_SIZE = 304;
constexpr UINT IDS_COLUMN_RATE = 305;
constexpr UINT IDS_CSV_FILTER = 401;          // file dialog filter
constexpr UINT IDS_CSV_SAVED = 501;
constexpr UINT IDS_CSV_NOT_WRITTEN = 502;     // "%s": the system's message
constexpr UINT IDS_APP_TITLE = 57344;

// Texts of the dialogs.
constexpr UINT IDS_LABEL_SOURCE = 1100;
constexpr UINT IDS_LABEL_DEST = 1101;
constexpr UINT IDS_LABEL_LIST = 1102;
constexpr UINT IDS_SCAN_SUBFOLDERS = 1103;
constexpr UINT IDS_QUALITY_GROUP = 1104;
constexpr UINT IDS_OPTION_OWN = 1105;
constexpr UINT IDS_OPTION_FIXED = 1106;
constexpr UINT IDS_OPTION_LOWER = 1107;
constexpr UINT IDS_QUALITY_HINT = 1108;
constexpr UINT IDS_BUTTON_SCAN = 1109;
constexpr UINT IDS_BUTTON_OPTIMISE = 1110;
constexpr UINT IDS_BUTTON_CSV = 1111;
constexpr UINT IDS_BUTTON_CLOSE = 1112;
constexpr UINT IDS_BUTTON_BROWSE = 1113;
constexpr UINT IDS_ABOUT_VERSION = 1120;
constexpr UINT IDS_BUTTON_OK = 1121;
constexpr UINT IDS_SCAN_TITLE = 1130;
constexpr UINT IDS_SCAN_FOLDER = 1131;
constexpr UINT IDS_SCAN_FOUND = 1132;
constexpr UINT IDS_BUTTON_CANCEL = 1133;
constexpr UINT IDS_ENCODE_TITLE = 1140;
constexpr UINT IDS_ENCODE_PROGRESS = 1141;

std::span<const StringTableEntry> PixtrimStringTable();

// The text of id for the calling thread's UI language; empty for an unknown id.
std::u16string PixtrimString(UINT id);
