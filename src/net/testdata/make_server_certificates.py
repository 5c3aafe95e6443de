#!/usr/bin/python3
"""Writes server_certificate_testdata.h: the certificates the Windows certificate check is tested
on, as PEM text. Their dates are fixed (the tests verify at chosen times), so the file is made once
and committed; run this again only to change the set:
    src/net/testdata/make_server_certificates.py > src/net/testdata/server_certificate_testdata.h
Needs Debian's python3-cryptography."""

import datetime

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

START = datetime.datetime(2025, 1, 1)
LEAF_END = datetime.datetime(2040, 1, 1)
CA_END = datetime.datetime(2060, 1, 1)


def key():
    return ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def ca(cn, signer=None, signer_key=None):
    own = key()
    builder = (x509.CertificateBuilder().subject_name(name(cn))
               .issuer_name(signer.subject if signer else name(cn))
               .public_key(own.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(START).not_valid_after(CA_END)
               .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
               .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                              critical=True))
    return builder.sign(signer_key or own, hashes.SHA256()), own


def leaf(names, signer, signer_key, usage=ExtendedKeyUsageOID.SERVER_AUTH):
    own = key()
    builder = (x509.CertificateBuilder().subject_name(name(names[0])).issuer_name(signer.subject)
               .public_key(own.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(START).not_valid_after(LEAF_END)
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([usage]), critical=False)
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False))
    return builder.sign(signer_key, hashes.SHA256())


def self_signed(names):
    own = key()
    builder = (x509.CertificateBuilder().subject_name(name(names[0])).issuer_name(name(names[0]))
               .public_key(own.public_key()).serial_number(x509.random_serial_number())
               .not_valid_before(START).not_valid_after(LEAF_END)
               .add_extension(x509.SubjectAlternativeName([x509.DNSName(n) for n in names]), critical=False))
    return builder.sign(own, hashes.SHA256())


root, root_key = ca("Vorel unit test CA")
intermediate, intermediate_key = ca("Vorel unit test intermediate", root, root_key)
service = ["dns.vorel.example", "*.vorel.example"]
certificates = {
    "kTestRoot": root,
    "kTestIntermediate": intermediate,
    "kServiceCert": leaf(service, root, root_key),
    "kElsewhereCert": leaf(["elsewhere.example"], root, root_key),
    "kUntrustedCert": self_signed(service),
    "kClientOnlyCert": leaf(service, root, root_key, ExtendedKeyUsageOID.CLIENT_AUTH),
    "kBehindIntermediateCert": leaf(service, intermediate, intermediate_key),
}

print("// Made by make_server_certificates.py: do not edit. Valid from 2025-01-01; leaves end on")
print("// 2040-01-01, the CAs on 2060-01-01.")
print("#pragma once")
print()
print("namespace vorel::net::testdata {")
for const, cert in certificates.items():
    pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    print()
    print(f"constexpr char {const}[] =")
    for line in pem.splitlines():
        print(f'    "{line}\\n"')
    print("    ;")
print()
print("}  // namespace vorel::net::testdata")
