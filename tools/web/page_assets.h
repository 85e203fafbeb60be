// The page's files (HTML, script, styles, the plot library), read once at start from the folder
// they are installed in and kept in memory with their gzip form and an entity tag, so that a page
// load reads no file and compresses nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rn8209_web {

struct PageAsset {
    std::string path;          // where it is served: "/" for the page, "/assets/NAME" for the rest
    std::string content_type;  // with its charset
    std::string body;
    std::string gzip_body;  // the body gzip-compressed
    std::string etag;       // a quoted hash of the body
};

class PageAssets {
  public:
    // The files of DIR; nothing, with PROBLEM set, when one is missing or unreadable.
    static std::optional<PageAssets> load(const std::string &dir, std::string &problem);

    const PageAsset *find(std::string_view path) const;
    const std::vector<PageAsset> &all() const { return assets_; }

  private:
    std::vector<PageAsset> assets_;
};

// DATA compressed in the gzip format (RFC 1952) at zlib's LEVEL (1 fastest to 9 smallest).
std::string gzip_compress(std::string_view data, int level);

}  // namespace rn8209_web
