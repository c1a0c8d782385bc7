/*
 * Tests the encrypted diagnostic export file, its JSON document and device info collection.
 * ExportFileTest gives each test a temporary directory and a fresh P-256 key pair, and sealed
 * writes a file made by encrypt_export for that key. The layout checked throughout is a 4-byte
 * magic, a 65-byte ephemeral point, a 12-byte nonce, then ciphertext ending in a 16-byte tag.
 * Reader cases compare exact error strings, so the constants here must match the texts
 * decrypt_export throws. An embedded Python script using the cryptography library writes and reads
 * the same format, checking both directions.
 */
#include "diagnostic/export.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/error_of.hpp"
#include "support/export_keys.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "util/error.hpp"
#include "velto_core/constants.hpp"
#include "velto_core/process.hpp"

namespace {

using velto::testing::error_of;
using velto::testing::read_all;
using velto::testing::write_file;

namespace fs = std::filesystem;
using velto::diagnostic::decrypt_export;
using velto::diagnostic::DeviceInfo;
using velto::diagnostic::DiagnosticEvent;
using velto::diagnostic::encrypt_export;
using velto::diagnostic::export_document;
using velto::testing::ExportKeyPair;
using velto::testing::make_export_key_pair;

// Exact error texts the reader cases compare against.
constexpr const char* bad_file = "not a valid vlxlog file (bad magic or too short)";
constexpr const char* decrypt_failed = "decryption failed (wrong key or corrupted file)";
constexpr const char* bad_scalar = "invalid P-256 private key scalar";

class ExportFileTest : public ::testing::Test {
 protected:
  // A file made for keys_ holding `document`.
  fs::path sealed(std::string_view document, std::string name = "export.vxl") {
    // Files go into the test's own temporary directory, so reusing a name within one test
    // overwrites the earlier file.
    const fs::path p = tmp_ / name;
    write_file(p, encrypt_export(document, keys_.public_hex));
    return p;
  }

  velto::testing::TempDir tmp_;
  // Made afresh for each test instance, so every test seals for its own recipient key.
  ExportKeyPair keys_ = make_export_key_pair();
};

TEST_F(ExportFileTest, RoundTripAndLayout) {
  const std::string document = R"({"events":[],"version":1})";
  const fs::path p = sealed(document);
  const std::string file = read_all(p);
  // Worked size: 4 magic + 65 point + 12 nonce + 25 document bytes + 16 tag = 122.
  ASSERT_EQ(file.size(), 4 + 65 + 12 + document.size() + 16);
  EXPECT_EQ(file.substr(0, 4), std::string("VXL\x01", 4));
  // Byte 4 starts the ephemeral point, and 0x04 is the uncompressed SEC1 prefix.
  EXPECT_EQ(file[4], '\x04');
  EXPECT_EQ(decrypt_export(keys_.private_hex, p), document);

  // Upper-case key text is the same key.
  std::string upper = keys_.private_hex;
  // Key hex is expected to be read without regard to letter case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decrypt_export(upper, p), document);

  // The smallest file: an empty document.
  EXPECT_EQ(read_all(sealed("", "empty.vxl")).size(), 97u);
  EXPECT_EQ(decrypt_export(keys_.private_hex, tmp_ / "empty.vxl"), "");
}

TEST_F(ExportFileTest, EveryFileHasItsOwnKeyAndNonce) {
  const std::string a = read_all(sealed("same", "a.vxl"));
  const std::string b = read_all(sealed("same", "b.vxl"));
  // Offsets 4..68 hold the ephemeral point, 69..80 the nonce, and 81 onward the sealed data. All
  // three differ between two files of the same text, so each file draws a new ephemeral key and
  // nonce.
  EXPECT_NE(a.substr(4, 65), b.substr(4, 65));
  EXPECT_NE(a.substr(69, 12), b.substr(69, 12));
  EXPECT_NE(a.substr(81), b.substr(81));
  EXPECT_EQ(decrypt_export(keys_.private_hex, tmp_ / "a.vxl"), "same");
  EXPECT_EQ(decrypt_export(keys_.private_hex, tmp_ / "b.vxl"), "same");
}

TEST_F(ExportFileTest, CompiledInKeyIsAUsablePoint) {
  // With no key argument the compiled-in team key is used. The two-byte document gives 97 + 2
  // bytes, showing that key is accepted as a point.
  const std::string file = encrypt_export("{}");
  EXPECT_EQ(file.size(), 97u + 2);
}

TEST_F(ExportFileTest, ReaderFailures) {
  const std::string good = read_all(sealed(R"({"a":"some document text"})"));
  const ExportKeyPair other = make_export_key_pair();
  // Flips the low bit of one byte in a copy of the good file.
  const auto changed_at = [&](std::size_t offset) {
    std::string f = good;
    f[offset] = static_cast<char>(f[offset] ^ 0x01);
    return f;
  };
  // The group order n itself, and n - 1 (the largest valid scalar, here simply a wrong key).
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string order_minus_one =
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";

  struct Case {
    const char* name;
    std::string file;
    std::string key;
    std::string error;
  };
  // Length decides bad_file against decrypt_failed: 96 bytes is below the 97-byte minimum and is
  // refused before decryption, while 97 bytes passes that check and then fails authentication. Key
  // text is checked in order: hex decoding first, then the scalar must be exactly 32 bytes in
  // 1..n-1. So an empty key fails as a scalar rather than as hex, and n - 1 only fails at
  // decryption.
  const std::vector<Case> cases = {
      {"96 bytes with the magic", good.substr(0, 96), keys_.private_hex, bad_file},
      {"bad magic", "VXL\x02" + good.substr(4), keys_.private_hex, bad_file},
      {"empty file", "", keys_.private_hex, bad_file},
      {"wrong key", good, other.private_hex, decrypt_failed},
      {"nonce changed", changed_at(69), keys_.private_hex, decrypt_failed},
      {"ciphertext changed", changed_at(81), keys_.private_hex, decrypt_failed},
      {"tag changed", changed_at(good.size() - 1), keys_.private_hex, decrypt_failed},
      {"one byte cut", good.substr(0, good.size() - 1), keys_.private_hex, decrypt_failed},
      {"cut to 97 bytes", good.substr(0, 97), keys_.private_hex, decrypt_failed},
      {"odd-length key", good, keys_.private_hex.substr(1),
       "invalid private key hex: odd-length hex string"},
      {"non-hex key", good, "zz" + keys_.private_hex.substr(2),
       "invalid private key hex: invalid hex at offset 0: invalid digit found in string"},
      {"non-ASCII key", good, "\xc3\xa9" + keys_.private_hex.substr(2),
       "invalid private key hex: invalid hex at offset 0: invalid digit found in string"},
      {"zero scalar", good, std::string(64, '0'), bad_scalar},
      {"31-byte scalar", good, keys_.private_hex.substr(2), bad_scalar},
      {"33-byte scalar", good, "00" + keys_.private_hex, bad_scalar},
      {"empty key", good, "", bad_scalar},
      {"group order", good, order, bad_scalar},
      {"group order - 1", good, order_minus_one, decrypt_failed},
  };
  for (const Case& c : cases) {
    // One path is reused, and each case overwrites it before decrypting.
    write_file(tmp_ / "case.vxl", c.file);
    EXPECT_EQ(error_of([&] { decrypt_export(c.key, tmp_ / "case.vxl"); }), c.error) << c.name;
  }
}

TEST_F(ExportFileTest, BadEphemeralKeyAndMissingFile) {
  std::string f = read_all(sealed("doc"));
  // The damaged point must be rejected with the ephemeral key error rather than reaching
  // decryption.
  f[4 + 10] = static_cast<char>(f[4 + 10] ^ 0x01);  // X moves off the curve
  write_file(tmp_ / "offcurve.vxl", f);
  EXPECT_TRUE(error_of([&] {
                decrypt_export(keys_.private_hex, tmp_ / "offcurve.vxl");
              }).starts_with("invalid ephemeral public key: "));
  // A fresh copy of a valid file, so only the prefix byte differs.
  f = read_all(sealed("doc"));
  f[4] = 0x02;  // not the uncompressed form
  write_file(tmp_ / "compressed.vxl", f);
  EXPECT_TRUE(error_of([&] {
                decrypt_export(keys_.private_hex, tmp_ / "compressed.vxl");
              }).starts_with("invalid ephemeral public key: "));

  // A missing file surfaces the system error text under two context prefixes.
  EXPECT_EQ(error_of([&] { decrypt_export(keys_.private_hex, tmp_ / "missing.vxl"); }),
            "reading encrypted file: reading " + (tmp_ / "missing.vxl").string() +
                ": No such file or directory");
}

TEST(EncryptExport, BadRecipientKey) {
  // Recipient key hex is decoded first, so odd length fails before any point check. Well-formed
  // hex that is not a valid point, whether 65 bytes with 04 or 33 bytes with 02, gives the invalid
  // team public key error.
  EXPECT_EQ(error_of([] { encrypt_export("x", "04a"); }),
            "decoding team public key hex: odd-length hex string");
  EXPECT_TRUE(error_of([] {
                encrypt_export("x", "04" + std::string(128, '1'));
              }).starts_with("invalid team public key: "));
  EXPECT_TRUE(error_of([] {
                encrypt_export("x", "02" + std::string(64, '1'));
              }).starts_with("invalid team public key: "));
}

TEST(ExportDocument, SortedCompactAndLossy) {
  const DeviceInfo device{.os = "macos",
                          .arch = "x86_64",
                          .version = "0.4.3",
                          .hostname = "host\xff",
                          .device_name = "Ann's Mac",
                          .device_id = "unknown",
                          .shell = "/bin/zsh"};
  const std::vector<DiagnosticEvent> events = {
      {1700000000002, "warn", "file", "bad \xc3 text\t\x1b", std::string("{\"k\":1}")},
      {1700000000001, "info", "cli", "velto starting", std::nullopt},
  };
  // The expected document has keys sorted at every level and no spaces. Invalid UTF-8 becomes the
  // replacement character and control characters are escaped. data stays a JSON string, or null
  // when absent. Events keep their given order rather than being sorted by timestamp.
  EXPECT_EQ(export_document(device, events, 1700000000123),
            R"({"device":{"arch":"x86_64","device_id":"unknown","device_name":"Ann's Mac",)"
            R"("hostname":"host)"
            "\xef\xbf\xbd"
            R"(","os":"macos","shell":"/bin/zsh",)"
            R"("version":"0.4.3"},"events":[)"
            R"({"category":"file","data":"{\"k\":1}","level":"warn","message":"bad )"
            "\xef\xbf\xbd"
            R"( text\t\u001b","timestamp":1700000000002},)"
            R"({"category":"cli","data":null,"level":"info","message":"velto starting",)"
            R"("timestamp":1700000000001}],"exported_at":1700000000123,"version":1})");
}

TEST(DeviceInfoCollect, FieldsAndFallbacks) {
  const velto::testing::ScopedEnv shell("SHELL", "/bin/zsh");  // put back after the test
  // collect takes a callable for the device id and uses its result as given.
  DeviceInfo info = DeviceInfo::collect([] { return std::optional<std::string>("dev-42"); });
  EXPECT_EQ(info.os, velto_core::target_os);
  EXPECT_EQ(info.arch, velto_core::target_arch);
  EXPECT_EQ(info.version, velto_core::version);
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_FALSE(info.device_name.empty());
  EXPECT_EQ(info.device_id, "dev-42");
  EXPECT_EQ(info.shell, "/bin/zsh");

  // A SHELL value that is not valid UTF-8 and a callable that throws velto::Error both fall back
  // to "unknown".
  setenv("SHELL", "/bin/\xff", 1);
  info = DeviceInfo::collect(
      []() -> std::optional<std::string> { throw velto::Error("credentials do not parse"); });
  EXPECT_EQ(info.device_id, "unknown");
  EXPECT_EQ(info.shell, "unknown");

  unsetenv("SHELL");
  // With no callable and no SHELL, both fields are expected to be "unknown".
  info = DeviceInfo::collect();
  EXPECT_EQ(info.device_id, "unknown");
  EXPECT_EQ(info.shell, "unknown");
}

// The file format checked against an independent implementation, in both directions.
constexpr const char* python_vxl = R"PY(
import os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

mode, key_hex, path, salt, info = sys.argv[1:6]
curve = ec.SECP256R1()
def aes_key(own, peer):
    shared = own.exchange(ec.ECDH(), peer)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt.encode(), info=info.encode()).derive(shared)
if mode == "decrypt":
    data = open(path, "rb").read()
    assert data[:4] == b"VXL\x01"
    peer = ec.EllipticCurvePublicKey.from_encoded_point(curve, data[4:69])
    own = ec.derive_private_key(int(key_hex, 16), curve)
    sys.stdout.buffer.write(AESGCM(aes_key(own, peer)).decrypt(data[69:81], data[81:], None))
else:
    recipient = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(key_hex))
    eph = ec.generate_private_key(curve)
    nonce = os.urandom(12)
    sealed = AESGCM(aes_key(eph, recipient)).encrypt(nonce, b'{"from":"python"}', None)
    pub = eph.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
    open(path, "wb").write(b"VXL\x01" + pub + nonce + sealed)
)PY";

// Runs the embedded script through python3 -c, passing mode, key, path, salt and info as
// arguments, with a 30-second timeout.
velto_core::ProcessResult run_python(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", python_vxl};
  argv.insert(argv.end(), args.begin(), args.end());
  return velto_core::run_process({.argv = argv, .timeout = std::chrono::seconds(30)});
}

TEST_F(ExportFileTest, IndependentImplementationAgrees) {
  const char* path = getenv("PATH");
  // Skips rather than fails when python3 or its cryptography module is unavailable.
  if (!velto_core::find_in_path("python3", path ? path : "") ||
      !velto_core::run_process({.argv = {"python3", "-c", "import cryptography"}}).success()) {
    GTEST_SKIP() << "python3 with the cryptography module is not installed";
  }
  // Salt and info come from the library constants, so both sides run HKDF over the ECDH secret
  // with the same parameters.
  const std::string salt(velto_core::export_hkdf_salt);
  const std::string info(velto_core::export_hkdf_info);
  const std::string document = R"({"events":[{"message":"caf)"
                               "\xc3\xa9"
                               R"("}],"version":1})";

  // First direction: Python must decrypt our file and print the document byte for byte, including
  // its non-ASCII bytes.
  const fs::path ours = sealed(document);
  const auto decrypted = run_python({"decrypt", keys_.private_hex, ours.string(), salt, info});
  ASSERT_TRUE(decrypted.success()) << decrypted.err;
  EXPECT_EQ(decrypted.out, document);

  const fs::path theirs = tmp_ / "python.vxl";
  // Second direction: Python seals its fixed document for our public key, and decrypt_export must
  // return it.
  const auto encrypted = run_python({"encrypt", keys_.public_hex, theirs.string(), salt, info});
  ASSERT_TRUE(encrypted.success()) << encrypted.err;
  EXPECT_EQ(decrypt_export(keys_.private_hex, theirs), R"({"from":"python"})");
}

}  // namespace
