#!/usr/bin/python3
"""Writes the JSON Schemas of velk's machine-readable output into this folder.

The schemas are written from the tables below rather than by hand, so that
every object is closed (a key not listed is an error: a key renamed in the
code fails the tests that hold real output to these files) and the shared
pieces (versions, UIDs, failure kinds, stages) are said once. Run it after
changing a table: python3 docs/schemas/make_schemas.py
"""

import json
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
DRAFT = "https://json-schema.org/draft/2020-12/schema"

STRING = {"type": "string"}
INT = {"type": "integer"}
NUMBER = {"type": "number"}
BOOL = {"type": "boolean"}
UID = {"type": "string", "pattern": "^([0-9a-f]{2})+$", "description": "the unit's UID, lowercase hex"}
HEX = {"type": "string", "pattern": "^([0-9a-f]{2})*$"}
MD5 = {"type": "string", "pattern": "^[0-9a-f]{32}$"}
# A unit left alone was given no file.
MD5_OR_NONE = {"type": "string", "pattern": "^([0-9a-f]{32})?$"}
VERSION = {"type": "string", "pattern": "^([0-9]+(\\.[0-9]+)*)?$",
           "description": "dotted, e.g. 1.2.3; empty where the unit did not tell"}
FAILURE_KIND = {"enum": ["usage", "no_device", "link_lost", "no_reply", "protocol_violation",
                         "device_refused", "bad_file", "digest_mismatch", "stopped",
                         "wrong_device", "port_unavailable", "release_refused",
                         "version_mismatch", "unexpected"]}
STAGE = {"enum": ["bootloader", "erase", "write", "verify", "app"]}
# Progress also comes from read-flash and sound write.
PROGRESS_STAGE = {"enum": ["bootloader", "erase", "write", "verify", "app", "read"]}
OUTCOME = {"enum": ["verified", "skipped", "mismatch", "failed", "refused", "left"]}
SHA256 = {"type": "string", "pattern": "^[0-9a-f]{64}$"}
KEY_ID = {"type": "string", "pattern": "^[0-9A-F]{16}$", "description": "as minisign shows it"}
RELEASE_STATE = {"enum": ["no_release", "malformed", "not_signed", "untrusted_key",
                          "bad_signature", "wrong_firmware", "trusted"]}


def closed(required, optional=None, description=None):
    """An object with exactly these keys: all of `required`, any of `optional`."""
    properties = dict(required)
    properties.update(optional or {})
    schema = {"type": "object", "properties": properties, "required": sorted(required),
              "additionalProperties": False}
    if description:
        schema["description"] = description
    return schema


def const(value):
    return {"const": value}


def dispatch(key, cases, otherwise=None):
    """`cases[value]` for a document whose `key` is `value`."""
    rules = [{"if": {"properties": {key: const(value)}, "required": [key]},
              "then": {"$ref": "#/$defs/" + name}} for value, name in cases]
    if otherwise:
        values = [value for value, _ in cases]
        rules.append({"if": {"not": {"properties": {key: {"enum": values}}, "required": [key]}},
                      "then": otherwise})
    return rules


# ---- stdout: one result object per result -------------------------------------

def success(subcommand, required=None, optional=None, description=None):
    fields = {"ok": const(True), "subcommand": const(subcommand)}
    fields.update(required or {})
    return closed(fields, optional, description)


FIGURES = closed({"echoes": INT, "answered": INT, "median_ms": NUMBER, "p90_ms": NUMBER,
                  "max_ms": NUMBER, "burst_sent": INT, "burst_answered": INT,
                  "busy": {"enum": ["queue", "drop"]}})
PORT = closed({"path": STRING, "usb_ids": STRING, "velk": BOOL},
              {"description": STRING, "manufacturer": STRING, "serial_number": STRING,
               "location": STRING, "vid": INT, "pid": INT, "state": STRING, "name": STRING,
               "uid": UID, "software_version": VERSION, "hardware_version": VERSION,
               "problem": STRING})
# The release a file was flashed under; title, version and signer where trusted.
RELEASE = closed({"state": RELEASE_STATE, "summary": STRING, "enforced": BOOL},
                 {"title": STRING, "software_version": VERSION, "signer_key_id": KEY_ID,
                  "signer_name": STRING})
MANIFEST = closed({"title": STRING, "created": STRING, "software_version": VERSION,
                   "targets": {"type": "array", "items": STRING}, "hardware_product": INT,
                   "hardware_min": VERSION, "hardware_max": VERSION, "min_bootloader": VERSION,
                   "firmware_sha256": SHA256, "firmware_size": INT})
FILE_FIGURES = {"file_bytes": INT, "firmware_size": INT, "image_bytes": INT, "blocks": INT,
                "md5": MD5}

SUCCESSES = {
    "list": success("list", {"ports": {"type": "array", "items": PORT}}),
    "info": success("info", {"name": STRING, "uid": UID, "port": STRING,
                             "software_version": VERSION, "bootloader": BOOL},
                    {"hardware_version": VERSION}),
    "ping": success("ping", {"name": STRING, "round_trip_ms": NUMBER}),
    "reset": success("reset", {"was": STRING, "name": STRING, "software_version": VERSION},
                     {"hardware_version": VERSION, "port": STRING, "uid": UID}),
    "bootloader": success("bootloader", {"was": STRING, "name": STRING,
                                         "software_version": VERSION},
                          {"port": STRING, "uid": UID}),
    "app": success("app", {"was": STRING, "name": STRING, "software_version": VERSION},
                   {"hardware_version": VERSION, "port": STRING, "uid": UID}),
    "flash": success("flash", {"file": STRING, "device": STRING, "uid": UID,
                               "outcome": {"enum": ["verified", "skipped"]},
                               "already_current": BOOL, "digest_matched": BOOL,
                               "stayed_in_bootloader": BOOL,
                               "firmware_size": INT, "image_bytes": INT, "blocks": INT,
                               "md5": MD5, "seconds": NUMBER},
                     {"bytes_written": INT, "write_bytes_per_second": INT,
                      "software_version": VERSION, "release": RELEASE, "write_window": INT,
                      "fell_back": BOOL}),
    "link-test": success("link-test", {"port": STRING, "application": STRING, "app": FIGURES,
                                       "bootloader": FIGURES}),
    "pack": success("pack", dict(FILE_FIGURES, output=STRING)),
    "release create": success("release create", {"release": STRING, "manifest": MANIFEST}),
    "release sign": success("release sign", {"release": STRING, "key_id": KEY_ID}),
    "release verify": success("release verify", {"file": STRING, "release": STRING,
                                                 "state": const("trusted"), "summary": STRING,
                                                 "trusted_keys": INT, "signer_key_id": KEY_ID,
                                                 "signer_name": STRING}),
    "release show": success("release show", None,
                            {"release": STRING, "manifest": MANIFEST, "signed": BOOL,
                             "state": RELEASE_STATE, "summary": STRING, "key_id": KEY_ID,
                             "trusted_comment": STRING}),
    "inspect": success("inspect", dict(FILE_FIGURES, file=STRING, image_md5=MD5,
                                       last_address=INT, valid=const(True),
                                       verdict=const("ok"))),
    "status": success("status", {"name": STRING, "voltage_battery": NUMBER,
                                 "voltage_5v": NUMBER, "free_mem": INT,
                                 "player_performance": INT}),
    "param get": success("param get", {"number": INT, "type": STRING, "value": NUMBER}),
    "param set": success("param set", {"number": INT, "type": STRING, "value": NUMBER}),
    "param save": success("param save"),
    "param reset": success("param reset"),
    "sound info": success("sound info", {"slot": INT, "present": BOOL},
                          {"id": INT, "size": INT, "pos": INT, "model_id": INT,
                           "version_major": INT, "version_minor": INT}),
    "sound write": success("sound write", {"slot": INT, "id": INT, "bytes": INT}),
    "sound reset": success("sound reset"),
    "read-flash": success("read-flash", {"address": INT, "length": INT, "bytes": INT},
                          {"output": STRING, "data": HEX}),
    "hw-version": success("hw-version", {"hardware_version": VERSION}),
    "hw-version write": success("hw-version write", {"hardware_version": VERSION},
                                {"reply": STRING}),
    "jump-stm-bootloader": success("jump-stm-bootloader"),
    "start-tests": success("start-tests"),
    "help": success("help", {"text": STRING}),
    "version": success("version", {"text": STRING}),
}

FAILURE_KEYS = {"ok": const(False), "exit_code": INT, "error": STRING,
                "error_kind": FAILURE_KIND}
FAILURE = closed(FAILURE_KEYS,
                 {"subcommand": STRING, "device_error": INT, "command": INT,
                  "stage_name": STAGE},
                 "a failure: exit code, the failure's words and its kind")
# A file that fails inspect's check: a failure like any other, with what
# could be read of the file beside it.
INSPECT_FAILURE = closed(dict(FAILURE_KEYS, subcommand=const("inspect"), file=STRING,
                              valid=const(False), verdict=STRING),
                         dict(FILE_FIGURES, image_md5=MD5, last_address=INT),
                         "inspect of a file that fails the check: the failure and the fields read")
UNIT = closed({"ok": BOOL, "subcommand": STRING, "result": const("unit"), "uid": UID,
               "port": STRING, "name_before": STRING, "verdict": STRING, "outcome": STRING},
              {"software_version_before": VERSION, "device": STRING,
               "software_version": VERSION, "file": STRING, "seconds": NUMBER,
               "already_current": BOOL, "error": STRING, "error_kind": FAILURE_KIND,
               "device_error": INT, "stage_name": STAGE, "reason": STRING,
               "write_window": INT, "fell_back": BOOL},
              "one unit's verdict in flash --all and the station")
TALLY = {"passed": INT, "failed": INT, "skipped": INT, "left": INT, "refused": INT}
SUMMARY = closed(dict(TALLY, ok=BOOL, subcommand=STRING, result=const("summary"),
                      summary={"type": "array",
                               "items": closed(dict(TALLY, name=STRING))}),
                 None, "the station's summary at its end")

DEFS = {"failure": FAILURE, "failure_inspect": INSPECT_FAILURE, "unit": UNIT,
        "summary": SUMMARY}
for subcommand, schema in SUCCESSES.items():
    DEFS["success_" + subcommand.replace(" ", "_").replace("-", "_")] = schema

RESULT = {
    "$schema": DRAFT,
    "$id": "https://velk.invalid/schemas/result.schema.json",
    "title": "A result object of velk --json (one per line on stdout)",
    "type": "object",
    "required": ["ok"],
    "allOf": [
        {"if": {"required": ["result"]},
         "then": {"allOf": dispatch("result", [("unit", "unit"), ("summary", "summary")])},
         "else": {"if": {"properties": {"ok": const(False)}, "required": ["error"]},
                  "then": {"allOf": dispatch("subcommand", [("inspect", "failure_inspect")],
                                             {"$ref": "#/$defs/failure"})},
                  "else": {"allOf": dispatch(
                      "subcommand",
                      [(name, "success_" + name.replace(" ", "_").replace("-", "_"))
                       for name in SUCCESSES],
                      {"not": {}, "description": "no such subcommand"})}}},
    ],
    "$defs": DEFS,
}

# ---- stderr: one event object per line --------------------------------------

EVENTS = {
    "$schema": DRAFT,
    "$id": "https://velk.invalid/schemas/events.schema.json",
    "title": "An event line of velk --json on stderr",
    "type": "object",
    "required": ["event"],
    "allOf": dispatch("event", [("progress", "progress"), ("warning", "warning"),
                                ("log", "log"), ("frame", "frame"), ("start", "start")],
                      {"not": {}, "description": "no such event"}),
    "$defs": {
        "progress": closed({"event": const("progress"), "stage": STRING,
                            "stage_name": PROGRESS_STAGE,
                            "percent": {"type": "integer", "minimum": 0, "maximum": 100}},
                           {"bytes_per_second": INT, "seconds_left": NUMBER, "uid": UID}),
        "warning": closed({"event": const("warning"), "message": STRING}, {"uid": UID}),
        "log": closed({"event": const("log"), "level": {"enum": [
            "trace", "debug", "info", "warning", "error", "critical"]}, "message": STRING}),
        "frame": closed({"event": const("frame"), "time": NUMBER,
                         "direction": {"enum": ["in", "out"]}, "command": INT,
                         "frame": HEX}),
        "start": closed({"event": const("start"), "uid": UID, "port": STRING, "name": STRING,
                         "software_version": VERSION, "file": STRING}),
    },
}

# ---- the record: one line per unit and attempt -------------------------------

RECORD = {
    "$schema": DRAFT,
    "$id": "https://velk.invalid/schemas/record.schema.json",
    "title": "A line of the record (--record FILE): one unit's attempt",
    **closed(
        {"time": {"type": "string",
                  "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z$"},
         "uid": UID, "usb_serial": STRING, "port": STRING,
         "before": closed({"name": STRING, "software_version": VERSION,
                           "hardware_version": VERSION}),
         "after": closed({"name": STRING, "software_version": VERSION}),
         "file": closed({"path": STRING, "size": INT, "md5": MD5_OR_NONE}, {"sha256": SHA256}),
         "outcome": OUTCOME, "seconds": NUMBER},
        {"error_kind": FAILURE_KIND, "error": STRING, "device_error": INT,
         "stage_name": STAGE,
         "address": {"type": "string", "pattern": "^0x[0-9a-f]{6,}$"},
         "device_md5": MD5, "write_window": INT, "fell_back": BOOL, "tool": STRING,
         "host": STRING,
         "release": closed({"state": RELEASE_STATE},
                           {"title": STRING, "software_version": VERSION,
                            "signer_key_id": KEY_ID, "signer_name": STRING}),
         "release_checks": {"type": "array", "items": closed(
             {"check": {"enum": ["target", "hardware", "downgrade", "bootloader",
                                 "version_after"]},
              "status": {"enum": ["passed", "refused", "not_checked"]},
              "unit": STRING, "release": STRING}, {"note": STRING})},
         "stage_seconds": closed({}, {name: NUMBER for name in STAGE["enum"]})}),
}


def main():
    for name, schema in (("result", RESULT), ("events", EVENTS), ("record", RECORD)):
        text = json.dumps(schema, indent=2, sort_keys=False) + "\n"
        (HERE / (name + ".schema.json")).write_text(text)


if __name__ == "__main__":
    main()
