// The image objects' classes in the component library's table.
#include "image/image4.h"
#include "image/image_metadata.h"
#include "image/image_param.h"
#include "library/class_tables.h"
#include "library/library_guids.h"

std::span<const velk::ClassEntry> ImageClasses() {
  static const velk::ClassEntry classes[] = {
      {CLSID_Image4, u"VELKUpload4.Image", u"Image4 Class", &CreateImage4},
      {CLSID_ImageParam, u"VELKUpload4.ImageParam", u"ImageParam Class", &CreateImageParam},
      {CLSID_ImageMetadata, u"VELKUpload4.ImageMetadata", u"ImageMetadata Class", &CreateImageMetadata},
  };
  return classes;
}
