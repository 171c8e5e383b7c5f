// The fixed identities of the PDF document component: its three classes,
// their dual interfaces, its type library and its AppID. They are the same in
// the registration and in every client, and never change.
#pragma once

#include "platform/com/types.h"

// {3178ED2C-F772-4C27-B45A-5149DB21C2A6}
inline constexpr CLSID CLSID_PdfDocument{0x3178ED2C, 0xF772, 0x4C27, {0xB4, 0x5A, 0x51, 0x49, 0xDB, 0x21, 0xC2, 0xA6}};
// {29919B05-27C2-49CD-B16E-0DB083AEE292}
inline constexpr IID IID_IPdfDocument{0x29919B05, 0x27C2, 0x49CD, {0xB1, 0x6E, 0x0D, 0xB0, 0x83, 0xAE, 0xE2, 0x92}};
// {BA464CDA-42AE-4E0A-9E8C-8C0B9C4C3D0F}
inline constexpr CLSID CLSID_PdfDocHeader{0xBA464CDA, 0x42AE, 0x4E0A, {0x9E, 0x8C, 0x8C, 0x0B, 0x9C, 0x4C, 0x3D, 0x0F}};
// {B05B4E75-2786-421D-A0E3-E5B76F5B6279}
inline constexpr IID IID_IPdfDocHeader{0xB05B4E75, 0x2786, 0x421D, {0xA0, 0xE3, 0xE5, 0xB7, 0x6F, 0x5B, 0x62, 0x79}};
// {F4DA53E6-B258-4193-B987-B502B1D9057E}
inline constexpr CLSID CLSID_PdfDocEncryptor{0xF4DA53E6, 0xB258, 0x4193,
                                              {0xB9, 0x87, 0xB5, 0x02, 0xB1, 0xD9, 0x05, 0x7E}};
// {13228A3D-C25A-4572-8890-135DDEF569EE}
inline constexpr IID IID_IPdfDocEncryptor{0x13228A3D, 0xC25A, 0x4572,
                                          {0x88, 0x90, 0x13, 0x5D, 0xDE, 0xF5, 0x69, 0xEE}};
// {F80AAF11-01E8-43F5-BE11-1674C8F2D4A1}
inline constexpr GUID LIBID_velkpdfcLib{0xF80AAF11, 0x01E8, 0x43F5, {0xBE, 0x11, 0x16, 0x74, 0xC8, 0xF2, 0xD4, 0xA1}};
// {B26413E5-59EA-4FC8-8B34-3CE1B87EBCBD}
inline constexpr GUID APPID_velkpdfc{0xB26413E5, 0x59EA, 0x4FC8, {0x8B, 0x34, 0x3C, 0xE1, 0xB8, 0x7E, 0xBC, 0xBD}};

// The ProgIDs: each text, and the text followed by ".1" (the versioned one).
inline constexpr const char16_t* kPdfDocumentProgId = u"VELK.PdfDocument";
inline constexpr const char16_t* kPdfDocHeaderProgId = u"VELK.PdfDocHeader";
inline constexpr const char16_t* kPdfDocEncryptorProgId = u"VELK.PdfDocEncryptor";
