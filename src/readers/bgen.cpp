// The BGEN reader (readers/bgen.h): every length read from the file is
// checked against the bytes that hold it before it is used, so a truncated
// or corrupt file ends in a message, never in a read past a buffer.
#include "readers/bgen.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#ifdef TOVL_HAVE_ZSTD
#include <zstd.h>
#endif

namespace tovl {
namespace bgen {

namespace {

// Marked noreturn because callers rely on it: the checks below carry on without an else or a
// return, knowing that control never comes back from here.
[[noreturn]] void fail(const std::string& path, const std::string& text) {
  throw std::runtime_error("BGEN file " + path + " " + text);
}

// Assembled byte by byte, so the result depends neither on the host's byte order nor on the
// alignment of `p`: the bytes 34 12 (hex) give 0x1234.
std::uint16_t u16(const unsigned char* p) {
  return std::uint16_t(p[0] | (p[1] << 8));
}

// Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 128 or more
// shifted by 24 would reach the sign bit.
std::uint32_t u32(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) |
         (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

/// Bytes of the file read through a window, so that walking the records'
/// small fields costs one read per window rather than one per field.
class window {
 public:
  // Starts with an empty buffer, so the first request for bytes loads the window. It keeps a
  // reference, so the file must outlive the window.
  explicit window(file& f) : file_(f) {}
  /// `n` bytes at `offset`, or a failure naming `what` if the file ends.
  const unsigned char* at(std::uint64_t offset, std::size_t n,
                          const std::string& what) {
    // A request that lies wholly within the loaded range is served from memory. Any other one
    // reloads the window starting at `offset`, which suits a walk that moves forward through the
    // file.
    if (offset < start_ || offset + n > start_ + bytes_.size()) {
      const std::uint64_t left =
          offset < file_.size() ? file_.size() - offset : 0;
      // Checked before the buffer is sized: once it passes, `left` is at least `n`, so the smaller
      // of `left` and `want` still covers the request.
      file_.check(offset, n, what);
      // A field longer than the chunk, such as a very long allele, enlarges the window to its own
      // length, so that one pointer can cover all of it.
      const std::size_t want = n > chunk ? n : chunk;
      bytes_.resize(left < want ? std::size_t(left) : want);
      file_.read(offset, bytes_.size(), bytes_.data(), what);
      start_ = offset;
    }
    // The pointer holds only until the next call, which may resize or refill the buffer; callers
    // must convert or copy the bytes first.
    return bytes_.data() + (offset - start_);
  }

 private:
  // 64 KiB per refill; near the end of the file the window is shorter.
  static constexpr std::size_t chunk = 1 << 16;
  file& file_;
  std::vector<unsigned char> bytes_;
  std::uint64_t start_ = 0;
};

/// The identifying fields of a record, read through `get(offset, n)`, which
/// returns `n` bytes at `offset` from the record's start or throws.
template <class Get>
record parse_fields(Get&& get, std::uint64_t* end) {
  record r;
  std::uint64_t at = 0;
  // Copies the bytes into a string at once, because the next `get` may invalidate the pointer it
  // returned.
  auto text = [&](std::size_t length) {
    const unsigned char* p = get(at, length);
    at += length;
    return std::string(reinterpret_cast<const char*>(p), length);
  };
  // Identifiers and the chromosome carry a 16-bit length, alleles a 32-bit one, which is why the
  // allele loop reads its own lengths.
  auto short_text = [&] {
    const std::size_t length = u16(get(at, 2));
    at += 2;
    return text(length);
  };
  r.id = short_text();
  r.rsid = short_text();
  r.chromosome = short_text();
  r.position = u32(get(at, 4));
  at += 4;
  r.n_alleles = u16(get(at, 2));
  at += 2;
  // The loop goes through alleles beyond the second although their text is dropped: `at` must pass
  // over them for `*end` to land on the probability block. Calling `get` on them still applies its
  // bounds check.
  for (std::uint16_t k = 0; k < r.n_alleles; ++k) {
    const std::uint32_t length = u32(get(at, 4));
    at += 4;
    if (k < 2) {
      (k == 0 ? r.allele1 : r.allele2) = text(length);
    } else {
      get(at, length);
      at += length;
    }
  }
  *end = at;
  return r;
}

}  // namespace

file::file(const std::string& path) : path_(path) {
  stream_ = std::fopen(path.c_str(), "rb");
  if (stream_ == nullptr) fail(path, "cannot be opened for reading");
  // Buffering is turned off since reads come as whole blocks at absolute offsets, and the window
  // above does the buffering for small fields.
  std::setvbuf(stream_, nullptr, _IONBF, 0);
  if (std::fseek(stream_, 0, SEEK_END) != 0) {
    fail(path, "cannot be read: it is not a regular file");
  }
  const long end = std::ftell(stream_);
  if (end < 0) fail(path, "cannot be read: it is not a regular file");
  // The size is taken once, at opening, and later bounds checks use it. If the file shrinks
  // afterwards, the short read in read() reports it as a read error.
  size_ = std::uint64_t(end);
}

// The class cannot be copied, so the stream has one owner and is closed once.
file::~file() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void file::read(std::uint64_t offset, std::size_t n, unsigned char* out,
                const std::string& what) {
  check(offset, n, what);
  // An empty read stops here, after the bounds check, so `out` may be the null data() of an empty
  // vector.
  if (n == 0) return;
  if (std::fseek(stream_, long(offset), SEEK_SET) != 0 ||
      std::fread(out, 1, n, stream_) != n) {
    fail(path_, "cannot be read at byte " + std::to_string(offset) + " (" +
                    what + "): a read error");
  }
}

void file::check(std::uint64_t offset, std::uint64_t n,
                 const std::string& what) const {
  // Written as a subtraction rather than `offset + n > size_`, which could wrap for huge values.
  // The first test ensures that `size_ - offset` does not go below zero.
  if (offset > size_ || n > size_ - offset) {
    fail(path_, "ends inside " + what + " (at byte " + std::to_string(offset) +
                    ", " + std::to_string(n) + " bytes wanted, " +
                    std::to_string(size_) +
                    " in the file): the file is truncated; copy or write "
                    "it again");
  }
}

// The steps depend on their order: the fixed fields give the header's length, that length locates
// the flags, and the flags tell whether a sample block follows. Each is checked before the next
// one uses it.
header read_header(file& f, bool with_samples) {
  const std::string& path = f.path();
  header h;
  unsigned char start[24];
  if (f.size() < 24) {
    fail(path, "has " + std::to_string(f.size()) +
                   " bytes, fewer than a BGEN header holds: it is "
                   "truncated or not a BGEN file");
  }
  f.read(0, 24, start, "the header");
  const std::uint32_t offset = u32(start);
  const std::uint32_t header_length = u32(start + 4);
  h.n_variants = u32(start + 8);
  h.n_samples = u32(start + 12);
  // Four zero bytes are accepted in place of the letters; anything else is refused.
  if (std::memcmp(start + 16, "bgen", 4) != 0 &&
      std::memcmp(start + 16, "\0\0\0\0", 4) != 0) {
    fail(path,
         "is not a BGEN file: its header lacks the magic bytes "
         "'bgen'; give the path of a .bgen file");
  }
  // The 20 bytes are the four 32-bit fields and the flags. `offset` counts from byte 4, as the
  // header length does, so the two compare directly.
  if (header_length < 20 || header_length > offset) {
    fail(path, "has a header of " + std::to_string(header_length) +
                   " bytes that does not fit before its first variant (at "
                   "byte " +
                   std::to_string(std::uint64_t(offset) + 4) +
                   "): the file is corrupt; write it again");
  }
  // The stored offset is relative to byte 4, the end of the offset field itself; adding 4 makes it
  // absolute.
  h.first_record = offset + 4;
  unsigned char flag_bytes[4];
  // The flags are the header's last four bytes. The header starts at byte 4, so they lie at 4 +
  // header_length - 4 = header_length: byte 20 for the shortest header.
  f.read(std::uint64_t(header_length), 4, flag_bytes, "the header");
  const std::uint32_t flags = u32(flag_bytes);
  // Bits 0-1 hold the compression, bits 2-5 the layout and bit 31 the sample block. Flags of
  // 0x80000009 give compression 1, layout 2 and a sample block.
  h.compression = int(flags & 3u);
  const unsigned layout = (flags >> 2) & 15u;
  h.has_samples = (flags >> 31) & 1u;
  if (layout == 1) {
    fail(path,
         "is in layout 1 (BGEN v1.1), which is not read: convert it "
         "to layout 2 (BGEN v1.2), e.g. with plink2 --export "
         "bgen-1.2");
  }
  if (layout != 2) {
    fail(path, "declares layout " + std::to_string(layout) +
                   ", which is not a BGEN layout (1 or 2): the file is "
                   "corrupt or not a BGEN file");
  }
  if (h.compression == 3) {
    fail(path,
         "declares an unknown compression (flag bits 3): the file is "
         "corrupt or not a BGEN file");
  }
  // Refusing here, before any record is decoded, matters because unpack() has no zstd branch in a
  // build without the library.
  if (h.compression == zstd && !has_zstd()) {
    fail(path,
         "is compressed with zstd, but this build of Tovl was made "
         "without the zstd library: install it (Debian: "
         "libzstd-dev) and install Tovl again");
  }
  if (h.has_samples) {
    const std::uint64_t block = 4 + std::uint64_t(header_length);
    unsigned char sizes[8];
    f.read(block, 8, sizes, "the sample identifiers");
    const std::uint32_t block_length = u32(sizes);
    const std::uint32_t listed = u32(sizes + 4);
    if (listed != h.n_samples) {
      fail(path, "lists " + std::to_string(listed) +
                     " sample identifiers where its header announces " +
                     std::to_string(h.n_samples) +
                     " samples: the file is corrupt; write it again");
    }
    // The block length includes its own two 32-bit fields, hence the minimum of 8; a smaller value
    // would make `block_length - 8` wrap below.
    if (block + block_length > h.first_record || block_length < 8) {
      fail(path, "has a sample block of " + std::to_string(block_length) +
                     " bytes that does not fit before its first variant: "
                     "the file is corrupt; write it again");
    }
    if (with_samples) {
      std::vector<unsigned char> bytes(block_length - 8);
      f.read(block + 8, bytes.size(), bytes.data(), "the sample identifiers");
      h.samples.reserve(h.n_samples);
      std::size_t at = 0;
      for (std::uint32_t i = 0; i < h.n_samples; ++i) {
        // If even the two length bytes do not fit, `length` stays 0 and the next test still fails,
        // so a single check covers both ways of running out.
        std::size_t length = 0;
        if (at + 2 <= bytes.size()) length = u16(&bytes[at]);
        if (at + 2 + length > bytes.size()) {
          fail(path, "has a sample block that ends inside sample " +
                         std::to_string(i + 1) +
                         ": the file is corrupt; write it again");
        }
        h.samples.emplace_back(
            reinterpret_cast<const char*>(bytes.data() + at + 2), length);
        // Steps over the length field and the text: an identifier of 3 characters advances by 5
        // bytes.
        at += 2 + length;
      }
    }
  }
  return h;
}

std::string label(const record& r) {
  const std::string& name = !r.rsid.empty() ? r.rsid : r.id;
  const std::string where = r.chromosome + ":" + std::to_string(r.position);
  return name.empty() ? "at " + where : "'" + name + "' (" + where + ")";
}

// Records have no index, so each start is known only from the size of the record before it. The
// probabilities are stepped over, not decoded.
std::vector<record> scan_records(file& f, const header& h,
                                 const std::function<void()>& poll) {
  std::vector<record> records;
  records.reserve(h.n_variants);
  window bytes(f);
  std::uint64_t start = h.first_record;
  for (std::uint32_t k = 0; k < h.n_variants; ++k) {
    const std::string what = "variant " + std::to_string(k + 1) + " of the " +
                             std::to_string(h.n_variants) +
                             " its header announces";
    std::uint64_t end = 0;
    record r = parse_fields(
        [&](std::uint64_t at, std::size_t n) {
          return bytes.at(start + at, n, what);
        },
        &end);
    // The four bytes after the fields give the length of the probability block that follows them.
    // With 40 bytes of fields and a block of 100, the record takes 40 + 4 + 100 = 144 bytes.
    const std::uint32_t block = u32(bytes.at(start + end, 4, what));
    r.start = start;
    r.size = end + 4 + block;
    // The walk itself never touches the block's bytes, so without this check a last record cut off
    // in its probabilities would be listed as whole.
    f.check(start, r.size, what);
    start += r.size;
    records.push_back(std::move(r));
    poll();
  }
  return records;
}

// Shares parse_fields with the scan, but its `get` hands out pointers into the caller's buffer and
// checks them against `n`, with no file access.
record parse_record(const unsigned char* bytes, std::size_t n,
                    std::uint64_t start, std::size_t* end,
                    const std::string& path) {
  std::uint64_t at = 0;
  record r = parse_fields(
      [&](std::uint64_t offset, std::size_t length) {
        if (offset + length > n) {
          fail(path, "has a record at byte " + std::to_string(start) +
                         " whose fields run past its " + std::to_string(n) +
                         " bytes: the file changed or its index does not "
                         "match it; open it again");
        }
        return bytes + offset;
      },
      &at);
  r.start = start;
  // The size is taken from the caller, not from the block length in the record; unpack() later
  // requires the two to agree.
  r.size = n;
  *end = std::size_t(at);
  return r;
}

bool has_zstd() {
#ifdef TOVL_HAVE_ZSTD
  return true;
#else
  return false;
#endif
}

namespace {

/// The probability block of record `r`, uncompressed, into `out`, with
/// eight zero bytes after it so that the bit reader may load whole words.
void unpack(const unsigned char* block, std::size_t n, const record& r,
            const header& h, std::vector<unsigned char>& out,
            const std::string& path) {
  const std::string where = "variant " + label(r);
  if (n < 4) fail(path, where + ": its probability block is cut short");
  const std::uint32_t stored = u32(block);
  // The block must fill the record exactly, so decode_dosages has to be given precisely the bytes
  // that the scan measured, neither fewer nor more.
  if (stored != n - 4) {
    fail(path, where + ": its probability block of " + std::to_string(stored) +
                   " bytes does not fill its record: the file is corrupt; "
                   "write it again");
  }
  // A diploid biallelic record of N samples holds at most 4 + 2 + 2 bytes
  // of counts, N ploidy bytes, 2 more, and two 32-bit values per sample.
  const std::uint64_t largest = 12 + 9 * std::uint64_t(h.n_samples);
  std::uint64_t length = stored;
  const unsigned char* data = block + 4;
  std::size_t data_length = stored;
  // A compressed block has a second 32-bit field, the uncompressed length, ahead of its data; an
  // uncompressed one goes straight to the data.
  if (h.compression != uncompressed) {
    if (stored < 4) fail(path, where + ": its probability block is cut short");
    length = u32(block + 4);
    data += 4;
    data_length -= 4;
  }
  // This comes before the buffer is allocated, so a wild length is refused without asking for the
  // memory. For 100 samples the limit is 12 + 900 = 912 bytes.
  if (length > largest) {
    fail(path, where + " announces " + std::to_string(length) +
                   " bytes of probabilities, more than a diploid biallelic "
                   "record of " +
                   std::to_string(h.n_samples) +
                   " samples holds: the record is corrupt or of another "
                   "kind (only haploid and diploid biallelic calls are "
                   "read)");
  }
  out.assign(std::size_t(length) + 8, 0);
  if (h.compression == uncompressed) {
    std::memcpy(out.data(), data, data_length);
  } else if (h.compression == zlib) {
    // `got` goes in as the room available and comes out as the bytes written. A stream that would
    // yield more fails with a status, and one that yields less is caught by the length test.
    uLongf got = uLongf(length);
    const int status = ::uncompress(out.data(), &got, data, uLong(data_length));
    if (status != Z_OK || got != length) {
      fail(path,
           where +
               ": its zlib-compressed probabilities cannot be "
               "decompressed (" +
               (status != Z_OK ? std::string(zError(status)) : "wrong length") +
               "): the file is corrupt; write it again");
    }
  } else {
#ifdef TOVL_HAVE_ZSTD
    const std::size_t got =
        ZSTD_decompress(out.data(), std::size_t(length), data, data_length);
    if (ZSTD_isError(got) || got != length) {
      fail(path, where +
                     ": its zstd-compressed probabilities cannot be "
                     "decompressed (" +
                     (ZSTD_isError(got) ? std::string(ZSTD_getErrorName(got))
                                        : "wrong length") +
                     "): the file is corrupt; write it again");
    }
#endif
  }
  // Shrinking and growing again sets the eight bytes of padding to zero, whatever the
  // decompression did; the vector keeps its capacity, so nothing is reallocated.
  out.resize(std::size_t(length));
  out.resize(std::size_t(length) + 8, 0);
}

/// The `bits`-bit value at bit `at` of `data`, least significant bit first:
/// one unaligned little-endian word load.
inline std::uint64_t value_at(const unsigned char* data, std::uint64_t at,
                              unsigned bits) {
  // Up to 7 bits are skipped within the first byte and up to 32 are wanted, 39 at most, so one
  // 64-bit word suffices. At bit 12 with 8 bits, the load starts at byte 1 and shifts by 4.
  std::uint64_t word;
  std::memcpy(&word, data + (at >> 3), sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return (word >> (at & 7)) & ((std::uint64_t(1) << bits) - 1);
}

}  // namespace

record decode_dosages(const unsigned char* bytes, std::size_t size,
                      std::uint64_t start, const header& h, bool count_second,
                      double missing, double* out,
                      std::vector<unsigned char>& scratch,
                      const std::string& path) {
  std::size_t end = 0;
  const record r = parse_record(bytes, size, start, &end, path);
  const std::string where = "variant " + label(r);
  // Tested before unpacking, whose size limit assumes two alleles; a multiallelic record thus gets
  // this message instead of one about its length.
  if (r.n_alleles != 2) {
    fail(path, where + " has " + std::to_string(r.n_alleles) +
                   " alleles: only biallelic variants are read");
  }
  unpack(bytes + end, std::size_t(r.size) - end, r, h, scratch, path);
  const unsigned char* p = scratch.data();
  // Leaves out the eight bytes of padding, so the checks below count only bytes that belong to the
  // record.
  const std::size_t length = scratch.size() - 8;
  const std::uint32_t n = h.n_samples;
  if (length < 10 || length - 10 < std::uint64_t(n) + 2) {
    fail(path, where +
                   ": its probabilities are cut short: the file is "
                   "corrupt; write it again");
  }
  if (u32(p) != n) {
    fail(path, where + " holds " + std::to_string(u32(p)) +
                   " samples where the header announces " + std::to_string(n) +
                   ": the file is corrupt; write it again");
  }
  if (u16(p + 4) != 2) {
    fail(path, where + ": its probabilities are for " +
                   std::to_string(u16(p + 4)) +
                   " alleles, not 2: the file is corrupt; write it again");
  }
  const unsigned least = p[6];
  const unsigned most = p[7];
  // This limit and the range check on each sample confine ploidy to 0, 1 or 2, the cases the
  // decoding loop handles.
  if (most > 2) {
    fail(path, where + " has calls of ploidy " + std::to_string(most) +
                   ": only haploid and diploid calls are read");
  }
  const unsigned char* ploidy = p + 8;
  const unsigned phased = p[8 + n];
  const unsigned bits = p[9 + n];
  if (phased > 1 || bits < 1 || bits > 32) {
    fail(path, where + " declares " + std::to_string(bits) +
                   "-bit probabilities, phased flag " + std::to_string(phased) +
                   ": the file is corrupt; write it again");
  }
  // With two alleles, a call of ploidy z stores z values, phased or not.
  std::uint64_t n_values = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The low six bits of the byte are the ploidy; the top bit, tested in the decoding loop, marks
    // a missing call.
    const unsigned z = ploidy[i] & 63u;
    if (z < least || z > most) {
      fail(path, where + ": sample " + std::to_string(i + 1) + " has ploidy " +
                     std::to_string(z) + " outside " + std::to_string(least) +
                     ".." + std::to_string(most) +
                     ": the file is corrupt; write it again");
    }
    n_values += z;
  }
  const unsigned char* data = p + 10 + n;
  // Rounds the bits up to whole bytes: 3 diploid samples at 8 bits need 6 values, 48 bits, 6
  // bytes. Having passed, the decoding loop needs no bounds checks of its own.
  if ((n_values * bits + 7) / 8 > length - 10 - n) {
    fail(path, where +
                   ": its probabilities are cut short: the file is "
                   "corrupt; write it again");
  }
  const std::uint64_t top = (std::uint64_t(1) << bits) - 1;
  const double scale = double(top);
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const unsigned z = ploidy[i] & 63u;
    // Numerators of the expected count over 2^bits - 1, in whole numbers,
    // so that the dosage is rounded once.
    std::uint64_t first = 0;
    if (phased) {
      // One value per haplotype: the probability of the first allele.
      for (unsigned k = 0; k < z; ++k, at += bits) {
        first += value_at(data, at, bits);
      }
    } else if (z == 2) {
      // Unphased diploid calls store the probabilities of two first alleles and of one; the third
      // is implied, so these two may not exceed `top` together.
      const std::uint64_t both = value_at(data, at, bits);
      const std::uint64_t one = value_at(data, at + bits, bits);
      at += 2 * std::uint64_t(bits);
      if (both + one > top) {
        fail(path, where + ": the probabilities of sample " +
                       std::to_string(i + 1) +
                       " add up to more than 1: the file is corrupt; write "
                       "it again");
      }
      first = 2 * both + one;
    } else if (z == 1) {
      first = value_at(data, at, bits);
      at += bits;
    }
    // Tested only after the values are consumed: a missing sample still occupies its bits, and
    // skipping them would shift every later sample.
    if ((ploidy[i] & 128u) || z == 0) {
      out[i] = missing;
    } else {
      // `first` is at most z * top, so the subtraction cannot wrap. At 8 bits, both = 51 and one =
      // 102 give first = 204, a dosage of 204 / 255 = 0.8, or (510 - 204) / 255 = 1.2 for the
      // second allele.
      const std::uint64_t counted = count_second ? z * top - first : first;
      out[i] = double(counted) / scale;
    }
  }
  return r;
}

}  // namespace bgen
}  // namespace tovl
