// Loading, compressing and naming the page's files.
#include "tools/web/page_assets.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace rn8209_web {
namespace {

// Reads a fixed list of page files into memory, each with a gzip copy and an ETag, and afterwards
// finds them by request path. Loading is all or nothing: the first file that cannot be read ends
// it, with the reason in the caller's problem text. Lookups never touch the disk, so a file
// changed there shows only after a new load.
struct AssetFile {
    std::string_view file;  // under the assets folder
    std::string_view path;
    std::string_view content_type;
};

// Only these files can be served: a request path is compared with the paths here and never joined
// to the folder.
constexpr std::array<AssetFile, 6> kAssetFiles{{
    {"index.html", "/", "text/html; charset=utf-8"},
    {"dashboard.js", "/assets/dashboard.js", "text/javascript; charset=utf-8"},
    {"dashboard.css", "/assets/dashboard.css", "text/css; charset=utf-8"},
    {"favicon.svg", "/assets/favicon.svg", "image/svg+xml"},
    {"uplot/uPlot.iife.min.js", "/assets/uPlot.iife.min.js", "text/javascript; charset=utf-8"},
    {"uplot/uPlot.min.css", "/assets/uPlot.min.css", "text/css; charset=utf-8"},
}};

// Takes the first 8 bytes of the SHA-256 digest as 16 hex digits, inside the double quotes that
// are part of an ETag.
std::string etag_of(std::string_view body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (unsigned i = 0; i < 8 && i < size; ++i) {
        tag += kHex[digest[i] >> 4];
        tag += kHex[digest[i] & 0xF];
    }
    return tag + "\"";
}

}  // namespace

// Compresses DATA in one go. Any failure gives an empty string, which cannot be mistaken for a
// result because even empty input makes a gzip header and trailer.
std::string gzip_compress(std::string_view data, int level) {
    constexpr int kGzipWindowBits = 15 + 16;  // 16 asks zlib for the gzip wrapper
    constexpr int kMemoryLevel = 9;
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound gives the most this stream can need for that input, so the single Z_FINISH call
    // below has room to reach the end.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string();
}

std::optional<PageAssets> PageAssets::load(const std::string &dir, std::string &problem) {
    PageAssets assets;
    for (const AssetFile &file : kAssetFiles) {
        const std::string name = dir + "/" + std::string(file.file);
        std::error_code error;
        // Asked before opening, because on Linux a folder can be opened as a stream and fails only
        // when read. The error_code form reports a failure instead of throwing.
        if (!std::filesystem::is_regular_file(name, error)) {
            problem = "cannot read the page's file " + name + ": " +
                      (error ? error.message() : std::string("not a regular file"));
            return std::nullopt;
        }
        std::ifstream in(name, std::ios::binary);
        std::ostringstream body;
        body << in.rdbuf();
        if (!in.is_open() || in.bad()) {
            problem = "cannot read the page's file " + name + ": " + std::strerror(errno);
            return std::nullopt;
        }
        PageAsset asset{std::string(file.path), std::string(file.content_type), body.str(), {}, {}};
        asset.gzip_body = gzip_compress(asset.body, Z_BEST_COMPRESSION);
        asset.etag = etag_of(asset.body);
        assets.assets_.push_back(std::move(asset));
    }
    return assets;
}

// The pointer leads into assets_, so it is good only while this object lives and its list stays
// unchanged.
const PageAsset *PageAssets::find(std::string_view path) const {
    for (const PageAsset &asset : assets_) {
        if (asset.path == path)
            return &asset;
    }
    return nullptr;
}

}  // namespace rn8209_web
