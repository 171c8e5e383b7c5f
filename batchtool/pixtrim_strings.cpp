// The batch tool's texts (see pixtrim_strings.h).
#include "batchtool/pixtrim_strings.h"

namespace {

constexpr StringTableEntry kStrings[] = {
    {IDS_ABOUTBOX, u"&About Crispix...", u"Crispix 정보(&A)..."},
    {IDS_BROWSE_TITLE, u"Select the source folder", u"원본 폴더 선택"},
    {IDS_FILE_COUNT, u"%d files", u"%d 개"},
    {IDS_SCAN_FIRST, u"Scan for the JPEG files to optimise first.", u"최적화할 JPEG 파일을 스캔 하십시오."},
    {IDS_QUALITY_RANGE, u"The JPEG quality can be a value from 0 to 100.",
     u"JPEG 품질값은 0에서 100 사이 값을 지정할 수 있습니다."},
    {IDS_NO_SOURCE_FOLDER, u"Choose the source folder first.", u"원본 폴더를 지정하십시오."},
    {IDS_NO_DEST_FOLDER, u"Choose the destination folder first.", u"저장 폴더를 지정하십시오."},
    {IDS_DEST_INSIDE_SOURCE,
     u"The destination folder must not be the source folder or a folder inside it.",
     u"저장 폴더는 원본 폴더나 원본 폴더 안의 폴더가 아니어야 합니다."},
    {IDS_NO_ENCODER, u"The JPEG encoder (VELK.PixTrim.Encoder) cannot be created. %s",
     u"JPEG 인코더(VELK.PixTrim.Encoder)를 만들 수 없습니다. %s"},
    {IDS_ENCODER_NOT_REGISTERED,
     u"It is not registered: run velkregsvr with libvelkpixtrim.so (build/lib/libvelkpixtrim.so), then start pixtrim again.",
     u"등록되어 있지 않습니다: velkregsvr로 libvelkpixtrim.so(build/lib/libvelkpixtrim.so)를 등록한 뒤 pixtrim을 다시 시작하십시오."},
    {IDS_COLUMN_PATH, u"Path", u"경로"},
    {IDS_COLUMN_QUALITY, u"Quality", u"품질"},
    {IDS_COLUMN_SIZE, u"File size", u"파일 크기"},
    {IDS_COLUMN_NEW_SIZE, u"Optimised size", u"최적화된 파일 크기"},
    {IDS_COLUMN_RATE, u"Saving", u"압축률"},
    {IDS_CSV_FILTER, u"CSV files (*.csv)|*.csv|All files (*.*)|*.*||",
     u"CSV 파일 (*.csv)|*.csv|모든 파일 (*.*)|*.*||"},
    {IDS_CSV_SAVED, u"The CSV file has been created.", u"CSV 파일이 생성되었습니다."},
    {IDS_CSV_NOT_WRITTEN, u"The CSV file could not be written. %s", u"CSV 파일을 쓰지 못했습니다. %s"},
    {IDS_APP_TITLE, u"Crispix", u"Crispix"},

    {IDS_LABEL_SOURCE, u"Source folder:", u"원본 폴더:"},
    {IDS_LABEL_DEST, u"Destination folder:", u"저장 폴더:"},
    {IDS_LABEL_LIST, u"Images to optimise:", u"최적화할 이미지 목록:"},
    {IDS_SCAN_SUBFOLDERS, u"Scan the sub-folders too.", u"하위 폴더도 함께 스캔합니다."},
    {IDS_QUALITY_GROUP, u"JPEG quality", u"JPEG 품질"},
    {IDS_OPTION_OWN, u"Apply the quality of each original JPEG file.", u"원본 JPEG 파일의 품질 값을 적용합니다."},
    {IDS_OPTION_FIXED, u"Process every file with the quality given.", u"지정된 품질 값을 사용해 일괄 처리합니다."},
    {IDS_OPTION_LOWER, u"Lower the quality of each original JPEG file by the amount given.",
     u"원본 JPEG 파일의 품질 값을 지정된 값 만큼 낮춥니다."},
    {IDS_QUALITY_HINT, u"(50 to 95 recommended)", u"(50~95 사이 값 권장)"},
    {IDS_BUTTON_SCAN, u"Scan files", u"파일 스캔"},
    {IDS_BUTTON_OPTIMISE, u"Optimise", u"최적화"},
    {IDS_BUTTON_CSV, u"Save CSV", u"CSV 저장"},
    {IDS_BUTTON_CLOSE, u"Close", u"종료"},
    {IDS_BUTTON_BROWSE, u"...", u"..."},
    {IDS_ABOUT_VERSION, u"Crispix version 5.1", u"Crispix 버전 5.1"},
    {IDS_BUTTON_OK, u"OK", u"확인"},
    {IDS_SCAN_TITLE, u"Finding JPEG files", u"JPEG 파일 탐색"},
    {IDS_SCAN_FOLDER, u"Searching:", u"탐색 폴더:"},
    {IDS_SCAN_FOUND, u"JPEG images found:", u"찾은 JPEG 이미지 수:"},
    {IDS_BUTTON_CANCEL, u"Cancel", u"취소"},
    {IDS_ENCODE_TITLE, u"Optimising JPEG files", u"JPEG 파일 최적화"},
    {IDS_ENCODE_PROGRESS, u"Optimised:", u"최적화:"},
};

}  // namespace

std::span<const StringTableEntry> PixtrimStringTable() { return kStrings; }

std::u16string PixtrimString(UINT id) {
  const char16_t* text = LoadStringFromTable(kStrings, id);
  return text != nullptr ? std::u16string(text) : std::u16string();
}
