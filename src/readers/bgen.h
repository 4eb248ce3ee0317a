// The BGEN reader: the header, the sample identifiers and the variant
// records of a BGEN file (layout 2, as v1.2 and later write it), and the
// dosages of a record decoded from its probabilities. Pure C++: every
// failure is a std::runtime_error whose message names the file, the
// variant where there is one, and what to do.
#ifndef TOVL_READERS_BGEN_H
#define TOVL_READERS_BGEN_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tovl {
namespace bgen {

/// How the probability blocks are stored (the header's flag bits 0-1).
enum compression_kind { uncompressed = 0, zlib = 1, zstd = 2 };

/// A file opened for reading at absolute offsets, bounds-checked against
/// its size.
class file {
 public:
  explicit file(const std::string& path);
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;
  /// Reads `n` bytes at `offset` into `out`; `what` says what was being
  /// read, for the message when the file ends before.
  void read(std::uint64_t offset, std::size_t n, unsigned char* out,
            const std::string& what);
  /// Fails, naming `what`, unless the file holds `n` bytes at `offset`.
  void check(std::uint64_t offset, std::uint64_t n,
             const std::string& what) const;
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::FILE* stream_ = nullptr;
  std::uint64_t size_ = 0;
};

/// What the header and sample block say.
struct header {
  std::uint32_t first_record = 0;  // absolute offset of the first variant
  std::uint32_t n_variants = 0;
  std::uint32_t n_samples = 0;
  int compression = uncompressed;
  std::vector<std::string> samples;  // empty when the file holds none
  bool has_samples = false;
};

/// Reads and checks the header, and the sample identifiers when
/// `with_samples` (else only that their block fits).
header read_header(file& f, bool with_samples);

/// One variant record's identifying fields and where it lies.
struct record {
  std::string id, rsid, chromosome;
  std::uint32_t position = 0;
  std::uint16_t n_alleles = 0;
  std::string allele1, allele2;  // the first two alleles
  std::uint64_t start = 0;       // absolute offset of the record
  std::uint64_t size = 0;        // bytes of the record, probabilities included
};

/// Every record of the file, found by walking from the first one to the
/// count the header announces; `poll` is called after each record and may
/// throw to stop the walk (an interrupt).
std::vector<record> scan_records(file& f, const header& h,
                                 const std::function<void()>& poll);

/// The identifying fields of the record at `start` of the file, from the
/// `n` bytes of it at `bytes`; `end` is set to where its probability block
/// begins, relative to `bytes`. Throws if they do not fit in `n`.
record parse_record(const unsigned char* bytes, std::size_t n,
                    std::uint64_t start, std::size_t* end,
                    const std::string& path);

/// Decodes the record of `size` bytes at `bytes` (read at `start` of the
/// file) into `out`, one dosage per sample of the file: the expected count
/// of the first allele, or of the second when `count_second`; `missing` for
/// a missing sample. Returns the record's fields; `scratch` is reused
/// between calls.
record decode_dosages(const unsigned char* bytes, std::size_t size,
                      std::uint64_t start, const header& h, bool count_second,
                      double missing, double* out,
                      std::vector<unsigned char>& scratch,
                      const std::string& path);

/// Whether the package was built with the zstd library.
bool has_zstd();

/// The label of a record in messages: its rsid, else its id, else its
/// place.
std::string label(const record& r);

}  // namespace bgen
}  // namespace tovl

#endif
