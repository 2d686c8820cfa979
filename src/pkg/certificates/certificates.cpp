/*
 * Converts RSA keys, certificate requests and X.509 certificates between DER or PEM and value
 * types, on top of OpenSSL. Certificate and request parsing insists that the whole input is
 * consumed, then copies fields out beside the native object. A new request goes the other way: a
 * checked key and a Name become a signed X509_REQ, whose DER is read back through
 * CertificateRequest::FromDER. Private keys from PEM pass a structure check, the decoder and an
 * arithmetic check, in that order. OpenSSL's error queue is per thread, so paths that report their
 * own text empty it to keep stale entries out of later messages.
 */
#include "pkg/certificates/certificates.h"

#include <climits>
#include <optional>

#include "pkg/certificates/openssl.h"
#include "pkg/certificates/pem.h"

namespace certificates {

namespace {

// Letters, digits and " '()+,-./:=?": such values are encoded as PrintableString, others as
// UTF8String.
bool IsPrintable(std::string_view s) {
  for (unsigned char c : s) {
    // '@', '&', '*' and '_' are outside the set, so "a@b" becomes a UTF8String while "Acme Ltd."
    // stays a PrintableString. An empty value counts as printable.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Decodes each sequence into cp and then judges the code point, so overlong forms, surrogates and
// values past U+10FFFF are refused along with broken byte patterns. For C3 A9 the lead byte gives
// n = 1 and cp = 3, and the next byte makes cp = 3 << 6 | 0x29 = 0xE9.
bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at index i + n, which must lie inside s; a lone C3 at the
    // end stops here instead of being read past.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Indexed by n: the smallest code point that needs that many continuation bytes. C0 80 decodes
    // to 0, below kMin[1] = 0x80, and is refused.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Values go to OpenSSL with an explicit string type, which makes it store the bytes as given. That
// is why add has to check the UTF-8 and pick the type itself.
errors::Result<ossl::X509NamePtr> ToX509Name(const Name& n) {
  ossl::X509NamePtr name(X509_NAME_new());
  if (!name) return errors::Fail(ossl::LastError("out of memory"));
  auto add = [&](int nid, const std::vector<std::string>& values) -> errors::Status {
    // The first value passes set 0, which opens a new relative distinguished name; later ones pass
    // -1 and join the previous entry's. Organization {"A", "B"} thus becomes one part with two
    // entries.
    bool first = true;
    for (const std::string& v : values) {
      if (!IsValidUTF8(v)) return errors::Fail("asn1: string not valid UTF-8");
      if (v.size() > static_cast<size_t>(INT_MAX)) return errors::Fail("asn1: string too long");
      int type = IsPrintable(v) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
      // The values of one attribute share one relative distinguished name.
      if (X509_NAME_add_entry_by_NID(name.get(), nid, type,
                                     reinterpret_cast<const unsigned char*>(v.data()),
                                     static_cast<int>(v.size()), -1, first ? 0 : -1) != 1) {
        return errors::Fail(ossl::LastError("could not encode the name"));
      }
      first = false;
    }
    return errors::Ok();
  };
  // An empty string becomes an empty list, so add has nothing to loop over and the attribute is
  // omitted.
  auto one = [](const std::string& v) {
    return v.empty() ? std::vector<std::string>{} : std::vector<std::string>{v};
  };
  // The braced list runs the add calls from left to right before the loop body starts, and that
  // sequence is the encoding order. A failed call does not stop the later ones; the loop then
  // returns the earliest failure.
  for (auto st :
       {add(NID_countryName, n.Country), add(NID_stateOrProvinceName, n.Province),
        add(NID_localityName, n.Locality), add(NID_streetAddress, n.StreetAddress),
        add(NID_postalCode, n.PostalCode), add(NID_organizationName, n.Organization),
        add(NID_organizationalUnitName, n.OrganizationalUnit),
        add(NID_commonName, one(n.CommonName)), add(NID_serialNumber, one(n.SerialNumber))}) {
    if (!st) return errors::Fail(st.error());
  }
  return name;
}

// Attributes that Name has no field for are dropped. Entries are walked flat, so two
// organisational units land in one vector whether or not they shared a relative distinguished
// name.
Name FromX509Name(const X509_NAME* xn) {
  Name n;
  if (xn == nullptr) return n;
  for (int i = 0; i < X509_NAME_entry_count(xn); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(xn, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    std::string value;
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      ossl::BytesPtr owned(utf8);
      value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
    } else {
      // The conversion failed, so the raw bytes are kept instead. Such a value need not be valid
      // UTF-8, and ToX509Name refuses it if it is not.
      ERR_clear_error();
      value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                   static_cast<size_t>(ASN1_STRING_length(data)));
    }
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))) {
      case NID_countryName:
        n.Country.push_back(std::move(value));
        break;
      case NID_organizationName:
        n.Organization.push_back(std::move(value));
        break;
      case NID_organizationalUnitName:
        n.OrganizationalUnit.push_back(std::move(value));
        break;
      case NID_localityName:
        n.Locality.push_back(std::move(value));
        break;
      case NID_stateOrProvinceName:
        n.Province.push_back(std::move(value));
        break;
      case NID_streetAddress:
        n.StreetAddress.push_back(std::move(value));
        break;
      case NID_postalCode:
        n.PostalCode.push_back(std::move(value));
        break;
      case NID_commonName:
        // Name holds a single common name, so of several the last one encoded remains; the same
        // goes for the serial number below.
        n.CommonName = std::move(value);
        break;
      case NID_serialNumber:
        n.SerialNumber = std::move(value);
        break;
      default:
        break;
    }
  }
  return n;
}

errors::Result<timeutil::Time> TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  // Null is tested first because ASN1_TIME_to_tm would take it to mean the current time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return errors::Fail("x509: malformed validity");
  }
  // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 2 is March 2024.
  return timeutil::Time::Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
}

std::shared_ptr<X509> SharedX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

}  // namespace

// A null key is allowed: the object then reports Empty, and EVP_PKEY_free ignores null.
PrivateKey::PrivateKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

int PrivateKey::Bits() const { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

errors::Result<Certificate> Certificate::FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 takes its length as a signed long, so larger sizes are refused before the cast.
  if (der.size() > static_cast<size_t>(LONG_MAX))
    return errors::Fail("x509: malformed certificate");
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    ERR_clear_error();
    return errors::Fail("x509: malformed certificate");
  }
  // d2i_X509 moves p past what it parsed. A 900-byte certificate followed by one newline gives
  // used = 900 against a size of 901, which is an error.
  const size_t used = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(der.data()));
  if (used != der.size()) return errors::Fail("x509: trailing data");
  // d2i_X509 leaves extension contents undecoded; asking for the flags makes OpenSSL parse them,
  // and EXFLAG_INVALID tells that this went wrong.
  if (X509_get_extension_flags(x.get()) & EXFLAG_INVALID) {
    ERR_clear_error();
    return errors::Fail("x509: malformed extensions");
  }

  Certificate c;
  c.Raw = std::string(der);
  c.Subject = FromX509Name(X509_get_subject_name(x.get()));
  c.Issuer = FromX509Name(X509_get_issuer_name(x.get()));
  ossl::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  if (!serial) return errors::Fail("x509: malformed serial number");
  if (char* dec = BN_bn2dec(serial.get())) {
    c.SerialNumber = dec;
    OPENSSL_free(dec);
  }
  auto nb = TimeOf(X509_get0_notBefore(x.get()));
  if (!nb) return errors::Fail(nb.error());
  auto na = TimeOf(X509_get0_notAfter(x.get()));
  if (!na) return errors::Fail(na.error());
  c.NotBefore = *nb;
  c.NotAfter = *na;

  // X509_get_ext_d2i returns a newly decoded object that has to be freed here, or null when the
  // extension is absent. In that case IsCA stays false and ExtKeyUsages stays empty.
  int crit = 0;
  if (auto* bc = static_cast<BASIC_CONSTRAINTS*>(
          X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr))) {
    c.IsCA = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
  }
  if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(x.get(), NID_ext_key_usage, &crit, nullptr))) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
      switch (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i))) {
        case NID_anyExtendedKeyUsage:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kAny);
          break;
        case NID_server_auth:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kServerAuth);
          break;
        case NID_client_auth:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kClientAuth);
          break;
        case NID_code_sign:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kCodeSigning);
          break;
        case NID_email_protect:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kEmailProtection);
          break;
        case NID_time_stamp:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kTimeStamping);
          break;
        case NID_OCSP_sign:
          c.ExtKeyUsages.push_back(ExtKeyUsage::kOCSPSigning);
          break;
        // Usages without an enumerator are skipped, so an empty ExtKeyUsages does not prove that
        // the extension was absent.
        default:
          break;
      }
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  ERR_clear_error();
  c.x509_ = SharedX509(x.release());
  return c;
}

// Applies the same size, syntax and leftover checks as Certificate::FromDER. The request's
// signature is not verified here, so success speaks only for the structure.
errors::Result<CertificateRequest> CertificateRequest::FromDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  if (der.size() > static_cast<size_t>(LONG_MAX)) {
    return errors::Fail("x509: malformed certificate request");
  }
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  if (!req) {
    ERR_clear_error();
    return errors::Fail("x509: malformed certificate request");
  }
  const size_t used = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(der.data()));
  if (used != der.size()) return errors::Fail("x509: trailing data");
  CertificateRequest r;
  r.Raw = std::string(der);
  r.Subject = FromX509Name(X509_REQ_get_subject_name(req.get()));
  r.req_ = std::shared_ptr<X509_REQ>(req.release(), X509_REQ_free);
  return r;
}

errors::Result<PrivateKey> GenerateRSAKey(int bits) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // The size and the prime count can be set only after keygen_init; the || chain keeps that order
  // and stops at the first failure.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0) {
    return errors::Fail(ossl::LastError("crypto/rsa: could not set up key generation"));
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &key) <= 0 || key == nullptr) {
    EVP_PKEY_free(key);
    return errors::Fail(ossl::LastError("crypto/rsa: key generation failed"));
  }
  return PrivateKey(key);
}

errors::Result<PrivateKey> CreateKeyRSA() {
  auto key = GenerateRSAKey(2048);
  if (!key) {
    return errors::Fail(errors::Error::WithText(
        key.error(), fmt::format("could not generate RSA private key, {}", key.error())));
  }
  return key;
}

namespace {
// The PrivateKey constructor accepts any EVP_PKEY, so the algorithm has to be tested before
// RSA-only work. Empty comes first to give a missing key its own message.
errors::Status CheckRSA(const PrivateKey& key) {
  if (key.Empty()) return errors::Fail("no private key");
  if (!EVP_PKEY_is_a(key.native(), "RSA")) return errors::Fail("not an RSA private key");
  return errors::Ok();
}
}  // namespace

errors::Result<CertificateRequest> CreateCSRFromKeyRSA(const PrivateKey& key, const Name& subject) {
  if (auto st = CheckRSA(key); !st) return errors::Fail(st.error());
  auto name = ToX509Name(subject);
  if (!name) return errors::Fail(name.error());
  ossl::X509ReqPtr req(X509_REQ_new());
  // Version 0 is how PKCS #10 encodes its version 1.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      X509_REQ_set_subject_name(req.get(), name->get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.native()) != 1) {
    return errors::Fail(ossl::LastError("x509: could not build the certificate request"));
  }
  // Signing comes after the setters because the signature covers the version, subject and public
  // key.
  if (X509_REQ_sign(req.get(), key.native(), EVP_sha256()) <= 0) {
    return errors::Fail(ossl::LastError("x509: could not sign the certificate request"));
  }
  std::string der = ossl::DER(i2d_X509_REQ, static_cast<const X509_REQ*>(req.get()));
  if (der.empty()) {
    return errors::Fail(ossl::LastError("x509: could not encode the certificate request"));
  }
  // Parsing the encoding back fills Raw, Subject and the native object from the same bytes, so the
  // caller gets the name as it was encoded.
  return CertificateRequest::FromDER(der);
}

// Wraps Raw as it stands instead of encoding the native object again, so the signed bytes stay
// identical.
std::string EncodeCSRPem(const CertificateRequest& csr) {
  return EncodePem("CERTIFICATE REQUEST", csr.Raw);
}

std::string EncodeCertificatePem(const Certificate& cert) {
  return EncodePem("CERTIFICATE", cert.Raw);
}

errors::Result<std::string> EncodePrivateKeyPemRSA(const PrivateKey& key) {
  // The key's type decides what i2d_PrivateKey writes; without this check an EC key would end up
  // under the RSA label.
  if (auto st = CheckRSA(key); !st) return errors::Fail(st.error());
  // The type-specific form of an RSA key is PKCS #1 RSAPrivateKey.
  std::string der = ossl::DER(i2d_PrivateKey, static_cast<const EVP_PKEY*>(key.native()));
  if (der.empty()) return errors::Fail(ossl::LastError("could not encode the RSA private key"));
  return EncodePem("RSA PRIVATE KEY", der);
}

errors::Result<Certificate> ParseCertificate(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return errors::Fail("failed to decode PEM cetrtificate data");
  // A block holding a private key gets past DecodePem and is refused only here, as a malformed
  // certificate.
  return Certificate::FromDER(block->Bytes);
}

namespace {

// The checks of a parsed RSA key: the primes make the
// modulus and the private exponent inverts the public one modulo every prime minus one.
errors::Status ValidateRSA(EVP_PKEY* pkey) {
  // With bn starting out null, EVP_PKEY_get_bn_param allocates the number and BignumPtr takes it
  // over. A parameter the key lacks yields a null pointer, which the callers below test for.
  auto get = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    return ossl::BignumPtr(bn);
  };
  ossl::BignumPtr n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E),
                  d = get(OSSL_PKEY_PARAM_RSA_D);
  ERR_clear_error();
  if (!n || !e || !d) return errors::Fail("x509: failed to parse private key");
  ossl::BnCtxPtr ctx(BN_CTX_new());
  ossl::BignumPtr product(BN_new()), r(BN_new()), f1(BN_new());
  if (!ctx || !product || !r || !f1) return errors::Fail("out of memory");
  BN_one(product.get());
  static const char* const kFactors[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                         OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
                                         OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6,
                                         OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8,
                                         OSSL_PKEY_PARAM_RSA_FACTOR9, OSSL_PKEY_PARAM_RSA_FACTOR10};
  int count = 0;
  for (const char* name : kFactors) {
    ossl::BignumPtr f = get(name);
    // Factors are numbered without gaps, so the first missing one ends the list; a two-prime key
    // stops at FACTOR3.
    if (!f) break;
    ++count;
    // A factor of 1 or less would leave f1 at zero or below, which is no modulus for the step that
    // follows.
    if (BN_cmp(f.get(), BN_value_one()) <= 0)
      return errors::Fail("crypto/rsa: invalid prime value");
    BN_mul(product.get(), product.get(), f.get(), ctx.get());
    BN_sub(f1.get(), f.get(), BN_value_one());
    // Example: with n = 33, e = 3 and d = 7, the factors 11 and 3 give 21 mod 10 = 1 and 21 mod 2
    // = 1, and product ends at 33.
    BN_mod_mul(r.get(), d.get(), e.get(), f1.get(), ctx.get());
    if (!BN_is_one(r.get())) return errors::Fail("crypto/rsa: invalid exponents");
  }
  ERR_clear_error();
  if (count < 2 || BN_cmp(product.get(), n.get()) != 0) {
    return errors::Fail("crypto/rsa: invalid modulus");
  }
  return errors::Ok();
}

// RSAPrivateKey is SEQUENCE { INTEGER version, INTEGER modulus, ... }; PKCS #8 and other
// wrappings have something else after the version, which OpenSSL's decoder would unwrap.
bool LooksLikePKCS1(std::string_view der) {
  size_t pos = 0;
  // Reads one tag and length at pos, leaves pos at the content and returns the length, or nullopt
  // when the tag differs or the bytes run out. A first length byte with the top bit set holds the
  // count of length bytes that follow: 82 04 A4 gives n = 2 and len = 0x04A4 = 1188. n = 0 would
  // be the indefinite form, which DER does not allow.
  auto header = [&](unsigned char tag) -> std::optional<size_t> {
    if (pos + 2 > der.size() || static_cast<unsigned char>(der[pos]) != tag) return std::nullopt;
    size_t len = static_cast<unsigned char>(der[pos + 1]);
    pos += 2;
    if (len & 0x80) {
      const size_t n = len & 0x7f;
      if (n == 0 || n > 4 || pos + n > der.size()) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(der[pos + i]);
      pos += n;
    }
    return len;
  };
  if (!header(0x30)) return false;
  auto version = header(0x02);
  if (!version || pos + *version > der.size()) return false;
  pos += *version;
  // After 30 82 04 A4 02 01 00, pos is 7. PKCS #1 has the modulus there, tag 02, while PKCS #8 has
  // the 30 that starts its algorithm SEQUENCE.
  return pos < der.size() && static_cast<unsigned char>(der[pos]) == 0x02;
}

}  // namespace

errors::Result<PrivateKey> ParsePrivateKeyRSA(std::string_view pem) {
  auto block = DecodePem(pem);
  if (!block) return errors::Fail("failed to decode PEM private key data");
  if (!LooksLikePKCS1(block->Bytes)) return errors::Fail("x509: failed to parse private key");
  EVP_PKEY* raw = nullptr;
  // PKCS #1 only: the type-specific structure of an RSA private key.
  ossl::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!dctx) return errors::Fail(ossl::LastError("x509: failed to parse private key"));
  const auto* p = reinterpret_cast<const unsigned char*>(block->Bytes.data());
  size_t left = block->Bytes.size();
  // The decoder writes the key through the &raw given to the context, advances p and lowers left
  // by what it consumed, so raw and left mean something only after this call.
  const bool ok = OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1 && raw != nullptr;
  PrivateKey key(raw);  // owns raw from here, also on failure
  ERR_clear_error();
  if (!ok) return errors::Fail("x509: failed to parse private key");
  if (left != 0) return errors::Fail("asn1: syntax error: trailing data");
  // Decoding settles only the structure. This turns away a key whose exponents or primes do not
  // fit together at load time, before it is used for signing.
  if (auto st = ValidateRSA(key.native()); !st) return errors::Fail(st.error());
  return key;
}

}  // namespace certificates
