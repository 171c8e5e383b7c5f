// The library's string table: user-facing texts by id, English and Korean.
// The zip texts exist in Korean only; a thread that asks for them in English
// gets the Korean text, as the resource loader falls back to the table that
// has the id.
#include "library/string_table.h"

namespace {

constexpr StringTableEntry kEntries[] = {
    {100, u"velkupload4", u"velkupload4"},

    // Upload, download and blob objects.
    {600, u"The invalid value of index is uesd.", u"잘못된 인덱스 값이 사용되었습니다."},
    {604, u"Cannot create a temporary file in the upload folder. %s", u"업로드 폴더에 임시 파일을 만들 수 없습니다. %s"},
    {605, u"Failed to save the upload file. %s", u"업로드 파일을 저장하지 못했습니다. %s"},
    {609, u"The object specified is not ADBDB.Field.", u"지정한 개체가 ADODB.Field 개체가 아닙니다."},
    {611, u"Bad HTTP Request. (TotalBytes is zero)", u"잘못된 HTTP 요청입니다. (TotalBytes가 0입니다)"},
    {612, u"You have to set FilePath or FileName property before using it.",
     u"사용하기 전에 FilePath 또는 FileName 속성을 설정해야 합니다."},
    {613, u"You have to set FileName property before calling.", u"호출하기 전에 FileName 속성을 설정해야 합니다."},
    {614, u"You have to set FilePath property before calling.", u"호출하기 전에 FilePath 속성을 설정해야 합니다."},
    {615, u"Fail to open the file specified by FilePath. %s", u"FilePath 속성으로 지정한 파일을 열 수 없습니다. %s"},
    {616, u"Fail to alloc memory.", u"메모리를 할당할 수 없습니다."},
    {617, u"Fail to open the file. %s", u"파일을 열 수 없습니다. %s"},
    {618, u"Fail to save the file. %s", u"파일을 저장할 수 없습니다. %s"},
    {619, u"The clamav engine for VELKUpload is not running properly.",
     u"VELKUpload의 clamav 엔진이 제대로 실행되고 있지 않습니다."},
    {621, u"Failed to impersonate. %s", u"사용자 가장에 실패했습니다. %s"},
    {622, u"Bad HTTP Request. (Invalid multipart/form-data)", u"잘못된 HTTP 요청입니다. (multipart/form-data 형식이 아닙니다)"},
    {623, u"Bad HTTP Request. (RecvSize < TotalBytes)", u"잘못된 HTTP 요청입니다. (RecvSize < TotalBytes)"},
    {624, u"Bad HTTP Request. (Incompleted contents)", u"잘못된 HTTP 요청입니다. (내용이 완전하지 않습니다)"},
    {625, u"The value of HTTP header specified by FileNameHeader property does not exist.",
     u"FileNameHeader 속성으로 지정한 HTTP 헤더의 값이 없습니다."},
    {626, u"Bad HTTP Request. (Invalid content-range header)", u"잘못된 HTTP 요청입니다. (content-range 헤더가 잘못되었습니다)"},
    {627, u"Bad HTTP Request. (Invalid file-uid header)", u"잘못된 HTTP 요청입니다. (file-uid 헤더가 잘못되었습니다)"},
    {628, u"You have to specify a Form object.", u"Form 개체를 지정해야 합니다."},

    // Image objects.
    {701, u"You have to specify an Image object.", u"Image 개체를 지정해야 합니다."},
    {702, u"You have to specify an ImageParam object.", u"ImageParam 개체를 지정해야 합니다."},
    {707, u"Cannot create a VELK.PixTrim.Encoder object.", u"VELK.PixTrim.Encoder 개체를 만들 수 없습니다."},

    // Format detection.
    {802, u"Cannot parse an XML of velkformat.config file.", u"velkformat.config 파일의 XML을 해석할 수 없습니다."},
    {803, u"The format of velkformat.config file should be UTF-8 + BOM.",
     u"velkformat.config 파일은 UTF-8 + BOM 형식이어야 합니다."},
    {804, u"The specified file cannot be read.", u"지정한 파일을 읽을 수 없습니다."},
    {805, u"The version of the velkformat.config file doesnot be matched.", u"velkformat.config 파일의 버전이 맞지 않습니다."},

    // Mail.
    {901, u"The encoding property can be set base64 or qp.", u"Encoding 속성은 base64 또는 qp로만 설정할 수 있습니다."},
    {902, u"You have to set FromAddress property.", u"FromAddress 속성을 설정해야 합니다."},
    {903, u"The specified file cannot be read. %s", u"지정한 파일을 읽을 수 없습니다. %s"},

    // Credentials.
    {1001, u"The credential can not be decoded correctly.", u"자격 증명을 올바르게 해독할 수 없습니다."},
    {1002, u"Can not log on the system using the given credential.", u"주어진 자격 증명으로 시스템에 로그온할 수 없습니다."},

    // Encryption.
    {1101, u"Couldn't initialize AES cipher.", u"AES 암호를 초기화할 수 없습니다."},
    {1102, u"Call the Initialize method to initialize the cryptographic library.",
     u"Initialize 메서드를 호출해 암호화 라이브러리를 초기화하십시오."},
    {1103, u"Master key value is an empty string.", u"마스터 키 값이 빈 문자열입니다."},
    {1104, u"Malformed sealed string.", u"봉인된 문자열의 형식이 잘못되었습니다."},
    {1105, u"The seal is expired.", u"봉인의 유효 기간이 지났습니다."},
    {1106, u"Cannot decrypt the data correctly.", u"데이터를 올바르게 복호화할 수 없습니다."},
    {1107, u"Encrypt error(source file): %s", u"암호화 오류(원본 파일): %s"},
    {1108, u"Encrypt error(destination file): %s", u"암호화 오류(대상 파일): %s"},
    {1109, u"An error occurred during the encryption operation.", u"암호화 작업 중 오류가 발생했습니다."},
    {1110, u"Decrypt error(source file): %s", u"복호화 오류(원본 파일): %s"},
    {1111, u"Decrypt error(destination file): %s", u"복호화 오류(대상 파일): %s"},
    {1112, u"An error occurred during the decryption operation.", u"복호화 작업 중 오류가 발생했습니다."},
    {1114, u"You have to specify an NameValueList object.", u"NameValueList 개체를 지정해야 합니다."},

    // Zip (Korean only).
    {1201, nullptr, u"이미 ZIP 파일을 생성하였습니다."},
    {1202, nullptr, u"Create 메서드를 호출해 ZIP 파일을 생성하십시오."},
    {1203, nullptr, u"해석할 수 없는 잘못된 경로가 지정되었습니다."},
    {1204, nullptr, u"압축할 수 있는 올바른 경로를 지정하십시오."},
    {1205, nullptr, u"암호에 시스템 코드 페이지로 나타낼 수 없는 문자가 있습니다. 코드 페이지에 있는 문자로 된 암호를 지정하십시오."},

    // JSON.
    {1301, u"Cannot find a value of the specifed name.", u"지정한 이름의 값을 찾을 수 없습니다."},
    {1302, u"You have to specify a JSON object.", u"JSON 개체를 지정해야 합니다."},
    {1303, u"Cannot parse the JSON string.", u"JSON 문자열을 해석할 수 없습니다."},
    {1304, u"It supports up to two-dimensional array.", u"2차원 배열까지만 지원합니다."},
    {1305, u"The JSON object is nested too deeply or contains itself.",
     u"JSON 개체가 너무 깊이 중첩되었거나 자기 자신을 포함합니다."},
};

}  // namespace

std::span<const StringTableEntry> LibraryStringTable() { return kEntries; }
