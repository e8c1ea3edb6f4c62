/*
 * Finds a document's first comment with text, telling comments from other information items by the
 * class name they report.
 */
#include "core/fileinfo.h"

#include <cstring>

#include "core/image.h"

namespace tabrix {

const FileComment* findComment(const ImageDocument& document) {
    if (!document.infoItems) return nullptr;
    for (const auto& item : *document.infoItems)
        if (item && std::strcmp(item->className(), "FileComment") == 0) {
            const auto* comment = static_cast<const FileComment*>(item.get());
            // Empty comments are passed over.
            if (!comment->text().empty()) return comment;
        }
    return nullptr;
}

}  // namespace tabrix
