// The .Call entry points of the BGEN reader (readers/bgen.h): the records
// of a file as R vectors, and the dosages of chosen records. They draw
// nothing, so no generator scope is opened; a failure becomes R's error
// with the reader's message once every C++ object of the call is gone.
#include <Rcpp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/interrupts.h"
#include "common/unwind.h"
#include "readers/bgen.h"

extern "C" void Rf_onintr(void);

namespace {

/// Runs `body` and returns its value; a C++ failure is raised as R's error
/// after the C++ frames are gone, R's own jump resumed, an interrupt
/// handed to R.
template <class Body>
SEXP reader_call(Body&& body) {
  char text[8192] = "";
  SEXP token = R_NilValue;
  bool interrupted = false;
  try {
    return body();
  } catch (const tovl::user_interrupt&) {
    interrupted = true;
  } catch (Rcpp::LongjumpException& jump) {
    token = jump.token;
  } catch (const std::bad_alloc&) {
    std::snprintf(text, sizeof text, "not enough memory to read the file");
  } catch (const std::exception& failure) {
    std::snprintf(text, sizeof text, "%s", failure.what());
  }
  if (interrupted) {
    Rf_onintr();
    return R_NilValue;
  }
  if (token != R_NilValue) Rcpp::internal::resumeJump(token);
  Rf_error("%s", text);
  return R_NilValue;
}

std::string as_path(SEXP path) {
  if (TYPEOF(path) != STRSXP || Rf_xlength(path) != 1 ||
      STRING_ELT(path, 0) == NA_STRING) {
    throw std::invalid_argument("path must be one file path");
  }
  return Rf_translateCharUTF8(STRING_ELT(path, 0));
}

const double* as_doubles(SEXP x, R_xlen_t n, const char* what) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != n) {
    throw std::invalid_argument(std::string(what) +
                                " must be doubles, one per record");
  }
  return REAL(x);
}

using tovl::bgen::record;

/// A character vector of the field `field` of each record.
SEXP strings(const std::vector<record>& records, std::string record::*field) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(records.size())));
  for (std::size_t k = 0; k < records.size(); ++k) {
    const std::string& s = records[k].*field;
    SET_STRING_ELT(out, R_xlen_t(k),
                   Rf_mkCharLenCE(s.data(), int(s.size()), CE_UTF8));
  }
  UNPROTECT(1);
  return out;
}

/// A double vector of the field `field` of each record.
template <class Number>
SEXP numbers(const std::vector<record>& records, Number record::*field) {
  SEXP out = PROTECT(Rf_allocVector(REALSXP, R_xlen_t(records.size())));
  for (std::size_t k = 0; k < records.size(); ++k) {
    REAL(out)[k] = double(records[k].*field);
  }
  UNPROTECT(1);
  return out;
}

}  // namespace

// The header, the sample identifiers (NULL when the file holds none) and,
// when `scan` is TRUE, every record's fields and place in the file.
extern "C" SEXP Tovl_bgen_records(SEXP path, SEXP scan) {
  return reader_call([&] {
    const std::string name = as_path(path);
    if (TYPEOF(scan) != LGLSXP || Rf_xlength(scan) != 1) {
      throw std::invalid_argument("scan must be TRUE or FALSE");
    }
    tovl::bgen::file f(name);
    const tovl::bgen::header h = tovl::bgen::read_header(f, true);
    tovl::interrupt_poll poll;
    std::vector<tovl::bgen::record> records;
    if (LOGICAL(scan)[0] == TRUE) {
      records = tovl::bgen::scan_records(f, h, [&] {
        if (poll.requested()) throw tovl::user_interrupt();
      });
    }
    return tovl::unwind_protect([&] {
      const char* names[] = {
          "n_samples",  "compression", "samples",   "id",      "rsid",
          "chromosome", "position",    "n_alleles", "allele1", "allele2",
          "start",      "size",        ""};
      SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
      SET_VECTOR_ELT(out, 0, Rf_ScalarReal(double(h.n_samples)));
      SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(h.compression));
      if (h.has_samples) {
        SEXP samples = Rf_allocVector(STRSXP, R_xlen_t(h.samples.size()));
        SET_VECTOR_ELT(out, 2, samples);
        for (std::size_t i = 0; i < h.samples.size(); ++i) {
          const std::string& s = h.samples[i];
          SET_STRING_ELT(samples, R_xlen_t(i),
                         Rf_mkCharLenCE(s.data(), int(s.size()), CE_UTF8));
        }
      }
      SET_VECTOR_ELT(out, 3, strings(records, &record::id));
      SET_VECTOR_ELT(out, 4, strings(records, &record::rsid));
      SET_VECTOR_ELT(out, 5, strings(records, &record::chromosome));
      SET_VECTOR_ELT(out, 6, numbers(records, &record::position));
      SET_VECTOR_ELT(out, 7, numbers(records, &record::n_alleles));
      SET_VECTOR_ELT(out, 8, strings(records, &record::allele1));
      SET_VECTOR_ELT(out, 9, strings(records, &record::allele2));
      SET_VECTOR_ELT(out, 10, numbers(records, &record::start));
      SET_VECTOR_ELT(out, 11, numbers(records, &record::size));
      UNPROTECT(1);
      return out;
    });
  });
}

// The subjects x records matrix of dosages of the records at `start` (byte
// offsets) of `size` bytes, for the samples at the 1-based `subjects`;
// each record must lie at the `position` it was listed with.
extern "C" SEXP Tovl_bgen_dosages(SEXP path, SEXP start, SEXP size,
                                  SEXP position, SEXP subjects,
                                  SEXP count_second) {
  return reader_call([&] {
    const std::string name = as_path(path);
    const R_xlen_t m = Rf_xlength(start);
    const double* starts = as_doubles(start, m, "start");
    const double* sizes = as_doubles(size, m, "size");
    const double* positions = as_doubles(position, m, "position");
    if (TYPEOF(subjects) != INTSXP || TYPEOF(count_second) != LGLSXP ||
        Rf_xlength(count_second) != 1) {
      throw std::invalid_argument(
          "subjects must be integers and count_second TRUE or FALSE");
    }
    const R_xlen_t n_out = Rf_xlength(subjects);
    const int* rows = INTEGER(subjects);
    const bool second = LOGICAL(count_second)[0] == TRUE;
    tovl::bgen::file f(name);
    const tovl::bgen::header h = tovl::bgen::read_header(f, false);
    for (R_xlen_t i = 0; i < n_out; ++i) {
      if (rows[i] < 1 || std::uint32_t(rows[i]) > h.n_samples) {
        throw std::invalid_argument(
            "BGEN file " + name + " holds " + std::to_string(h.n_samples) +
            " samples, not sample " + std::to_string(rows[i]));
      }
    }
    Rcpp::Shield<SEXP> out(tovl::unwind_protect(
        [&] { return Rf_allocMatrix(REALSXP, int(n_out), int(m)); }));
    double* values = REAL(out);
    std::vector<double> dosages(h.n_samples);
    std::vector<unsigned char> bytes, scratch;
    tovl::interrupt_poll poll;
    for (R_xlen_t j = 0; j < m; ++j) {
      const std::uint64_t at = std::uint64_t(starts[j]);
      const std::string what = "the record at byte " + std::to_string(at);
      f.check(at, std::uint64_t(sizes[j]), what);
      bytes.resize(std::size_t(sizes[j]));
      f.read(at, bytes.size(), bytes.data(), what);
      const tovl::bgen::record r =
          tovl::bgen::decode_dosages(bytes.data(), bytes.size(), at, h, second,
                                     NA_REAL, dosages.data(), scratch, name);
      if (double(r.position) != positions[j]) {
        throw std::runtime_error(
            "BGEN file " + name + " holds variant " + tovl::bgen::label(r) +
            " at byte " + std::to_string(at) +
            ", not the variant at position " +
            std::to_string(std::uint64_t(positions[j])) +
            " listed when it was opened: its index does not match it "
            "(rebuild the index with bgen_index()) or the file changed "
            "(open it again)");
      }
      double* column = values + j * n_out;
      for (R_xlen_t i = 0; i < n_out; ++i) column[i] = dosages[rows[i] - 1];
      if (poll.requested(h.n_samples)) throw tovl::user_interrupt();
    }
    return SEXP(out);
  });
}
