#!/usr/bin/env python3
"""Document pictures through the real orvo-devtool, against tools nobody here
wrote. Fixtures are made at test time by ImageMagick (/usr/bin/convert) and
Python; each is inserted with `invoke ... insert_document_image`, whose file
dialog answers from ORVO_PLEN_TEST_DIALOG_ANSWERS as in a driven run. The
stored row is checked with sqlite3 against sha256sum, stat and file
--mime-type; identify agrees on type and size; the block's Markdown goes
through cmark; JPEGs re-encoded for DOCX (`orvo-devtool docx`) decode in PIL
to the pixels PIL reads from the JPEG, and pngcheck passes on every PNG we
write. Pictures as large as the limits allow (JPEGs PIL writes, progressive
and baseline) are accepted at insertion exactly when "export_document" puts
them into the DOCX, read back by python-docx. Usage:
document_images_check.py DEVTOOL"""

import base64
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

import docx
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
CONVERT = "/usr/bin/convert"
SIZE_LIMIT = 20_971_520


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, check=True, timeout=scaled(120), **kwargs).stdout


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def image_facts(source):
    """The mode and the pixels PIL reads from a path or bytes."""
    with Image.open(io.BytesIO(source) if isinstance(source, bytes) else source) as image:
        return image.mode, list(image.getdata())


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png_bytes(width, height, depth=8, color=2, rows=None):
    if rows is None:
        samples = {0: 1, 2: 3}[color] * depth // 8
        rows = b"".join(b"\x00" + bytes((x + y) % 256 for x in range(width * samples)) for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def padded_png(size):
    """A valid 4x4 PNG grown to exactly `size` bytes by a private ancillary chunk."""
    plain = png_bytes(4, 4)
    padding = size - len(plain) - 12
    return plain[:33] + chunk(b"prVt", b"p" * padding) + plain[33:]


class DocumentImagesCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.store = os.path.join(cls.dir.name, "workspace.sqlite3")
        run(DEVTOOL, "store", "open", cls.store)
        cls.inbox = run("sqlite3", cls.store, "SELECT id FROM documents WHERE is_inbox = 1").decode().strip()
        cls.sources = os.path.join(cls.dir.name, "sources")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
        return self.path(name)

    def convert(self, name, *arguments):
        run(CONVERT, *arguments, self.path(name))
        return self.path(name)

    def invoke(self, command, arguments, answers=None):
        env = dict(os.environ)
        if answers is not None:
            answers_file = self.write("answers.txt", ("\n".join(answers) + "\n").encode())
            env["ORVO_PLEN_TEST_DIALOG_ANSWERS"] = answers_file
        # The arguments go on stdin: a picture in base64 is longer than a command line may be.
        result = subprocess.run([DEVTOOL, "invoke", self.store, command], input=json.dumps(arguments),
                                capture_output=True, text=True, env=env, timeout=scaled(120))
        if result.returncode == 0:
            return True, json.loads(result.stdout)
        return False, json.loads(result.stderr.strip().splitlines()[-1])

    def document(self):
        ok, document = self.invoke("get_document", {"documentId": self.inbox})
        self.assertTrue(ok, document)
        return document

    def insert(self, picked, stale_hash=False):
        document = self.document()
        last = document["blocks"][-1]
        return self.invoke("insert_document_image", {
            "documentId": self.inbox, "afterBlockId": last["id"],
            "expectedAfterHash": "sha256:" + "0" * 64 if stale_hash else last["contentHash"],
            "expectedRevision": document["revision"]}, answers=[picked])

    def attachment_files(self):
        return sorted(name for name in os.listdir(self.sources)) if os.path.isdir(self.sources) else []

    def row_count(self):
        return int(run("sqlite3", self.store, "SELECT count(*) FROM attachments").decode())

    def inserted_block(self, result):
        return next(b for b in result["document"]["blocks"] if b["id"] == result["focusBlockId"])

    def assert_refused(self, picked, code):
        files, rows = self.attachment_files(), self.row_count()
        ok, error = self.insert(picked)
        self.assertFalse(ok, picked)
        self.assertEqual(error["code"], code, picked)
        self.assertEqual(self.attachment_files(), files)
        self.assertEqual(self.row_count(), rows)

    def test_image_table(self):
        big = self.convert("big.png", "-size", "12000x4000", "xc:gray50", "-depth", "8", "-type", "Grayscale")
        ok, result = self.insert(big)
        self.assertTrue(ok, result)
        block = self.inserted_block(result)
        self.assertEqual((block["properties"]["intrinsicWidth"], block["properties"]["intrinsicHeight"]),
                         (12000, 4000))
        identified = run("identify", "-format", "%m %w %h", big).decode()
        self.assertEqual(identified, "PNG 12000 4000")

        refused = [
            self.convert("wide.png", "-size", "12001x1", "xc:gray50", "-depth", "8"),
            self.convert("tall.png", "-size", "8000x6001", "xc:gray50", "-depth", "8", "-type", "Grayscale"),
            # A 16-bit RGB header of 6,000 x 6,000: 216,000,000 decoded bytes.
            self.write("deep.png", png_bytes(6000, 6000, depth=16, color=2, rows=b"\x00")),
            self.write("animated.png", png_bytes(8, 8)[:33] + chunk(b"acTL", struct.pack(">II", 1, 0))
                       + png_bytes(8, 8)[33:]),
            self.write("cut.png", png_bytes(8, 8)[:-12]),
        ]
        small_jpeg = self.convert("small.jpg", "-size", "16x16", "gradient:red-blue", "-quality", "90")
        data = bytearray(read_bytes(small_jpeg))
        sof = next(i for i in range(len(data) - 1) if data[i] == 0xFF and data[i + 1] in (0xC0, 0xC1, 0xC2))
        self.assertEqual(data[sof + 4], 8)
        data[sof + 4] = 12  # the frame header now declares 12-bit samples
        refused.append(self.write("twelve-bit.jpg", bytes(data)))
        for picked in refused:
            with self.subTest(picked=os.path.basename(picked)):
                self.assert_refused(picked, "IMAGE_FORMAT_UNSUPPORTED")

    def test_image_data_that_go_on_after_the_rows_are_refused(self):
        rows = b"".join(b"\x00" + bytes((x * y) % 256 for x in range(300)) for y in range(100))
        header = struct.pack(">IIBBBBB", 100, 100, 8, 2, 0, 0, 0)

        def picture(data):
            return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")

        exact = self.write("exact-rows.png", picture(zlib.compress(rows)))
        # 64 MiB of zeros after the rows, in the same zlib stream: about 64 KB.
        compressor = zlib.compressobj(9)
        stream = compressor.compress(rows)
        for _ in range(64):
            stream += compressor.compress(bytes(1 << 20))
        stream += compressor.flush()
        self.assertEqual(len(zlib.decompress(stream)), len(rows) + (64 << 20))
        longer = self.write("longer.png", picture(stream))
        # PIL reads the same picture from both, and pngcheck passes both: the
        # refusal is for the data after the rows alone.
        self.assertEqual(image_facts(exact), image_facts(longer))
        for path in (exact, longer):
            subprocess.run(["pngcheck", "-q", path], check=True, capture_output=True)
        ok, result = self.insert(exact)
        self.assertTrue(ok, result)
        self.assert_refused(longer, "IMAGE_FORMAT_UNSUPPORTED")

    def test_jpegs_type_by_content_and_re_encode_for_docx(self):
        rgb = self.convert("rgb.jpg", "-size", "40x30", "gradient:red-blue", "-quality", "85")
        gray = self.convert("gray.jpg", "-size", "33x17", "gradient:white-black", "-colorspace", "Gray",
                            "-quality", "85")
        cmyk = self.convert("cmyk.jpg", "-size", "16x16", "xc:white", "-colorspace", "CMYK")
        named_png = self.write("really-a-jpeg.png", read_bytes(rgb))
        images = []
        blocks = []
        for picked, mode in [(rgb, "RGB"), (gray, "L"), (cmyk, "CMYK"), (named_png, "RGB")]:
            ok, result = self.insert(picked)
            self.assertTrue(ok, result)
            block = self.inserted_block(result)
            self.assertEqual(block["properties"]["mediaType"], "image/jpeg", picked)
            kind, width, height = run("identify", "-format", "%m %w %h", picked).decode().split()
            self.assertEqual(kind, "JPEG")
            self.assertEqual((block["properties"]["intrinsicWidth"], block["properties"]["intrinsicHeight"]),
                             (int(width), int(height)))
            self.assertEqual(image_facts(picked)[0], mode)
            blocks.append(block)
            images.append({"blockId": block["id"], "mediaType": "image/jpeg",
                           "dataBase64": base64.b64encode(read_bytes(picked)).decode()})

        docx_path = self.path("images.docx")
        answer = run(DEVTOOL, "docx", docx_path,
                     input=json.dumps({"document": self.document(), "images": images}).encode())
        self.assertEqual(json.loads(answer)["images"], 4)
        with zipfile.ZipFile(docx_path) as package:
            media = sorted(n for n in package.namelist() if n.startswith("word/media/"))
            pngs = [package.read(name) for name in media[-4:]]
        for index, data in enumerate(pngs):
            png_path = self.write(f"written-{index}.png", data)
            subprocess.run(["pngcheck", "-q", png_path], check=True, capture_output=True)
        self.assertEqual(image_facts(pngs[0]), ("RGB", image_facts(rgb)[1]))
        self.assertEqual(image_facts(pngs[1]), ("L", image_facts(gray)[1]))
        self.assertEqual(set(image_facts(pngs[2])[1]), {(255, 255, 255)})

    def test_insertion_limits_and_the_stored_row(self):
        exact = self.write("exact.png", padded_png(SIZE_LIMIT))
        ok, result = self.insert(exact)
        self.assertTrue(ok, result)
        attachment_id = self.inserted_block(result)["properties"]["attachmentId"]
        row = run("sqlite3", "-separator", "|", self.store,
                  f"SELECT content_hash, byte_size, media_type, local_path FROM attachments WHERE id = '{attachment_id}'"
                  ).decode().strip().split("|")
        self.assertEqual(row[0], run("sha256sum", exact).decode().split()[0])
        self.assertEqual(row[1], run("stat", "-c", "%s", exact).decode().strip())
        self.assertEqual(row[2], run("file", "-b", "--mime-type", exact).decode().strip())
        self.assertEqual(row[3], attachment_id + ".attachment")
        stored = os.path.join(self.sources, row[3])
        self.assertEqual(os.stat(stored).st_mode & 0o777, 0o600)
        self.assertEqual(read_bytes(stored), read_bytes(exact))
        ok, image = self.invoke("read_document_image", {"documentId": self.inbox, "attachmentId": attachment_id})
        self.assertTrue(ok, image)
        self.assertEqual(list(image), ["attachmentId", "mediaType", "dataBase64"])
        self.assertEqual(base64.b64decode(image["dataBase64"]), read_bytes(exact))

        self.assert_refused(self.write("over.png", padded_png(SIZE_LIMIT + 1)), "IMAGE_FILE_INVALID")
        link = self.path("link.png")
        os.symlink(self.write("target.png", png_bytes(5, 5)), link)
        self.assert_refused(link, "IMAGE_FILE_INVALID")
        self.assert_refused(self.write("empty.png", b""), "IMAGE_FILE_INVALID")

        files, rows = self.attachment_files(), self.row_count()
        ok, error = self.insert(self.write("fresh.png", png_bytes(6, 6)), stale_hash=True)
        self.assertFalse(ok)
        self.assertEqual(error["code"], "STALE_BLOCK_HASH")
        self.assertEqual((self.attachment_files(), self.row_count()), (files, rows))

        ok, nothing = self.insert("")  # the dialog is cancelled
        self.assertEqual((ok, nothing), (True, None))

    def test_a_picked_picture_is_checked_by_its_content(self):
        picture = png_bytes(9, 4)
        ok, result = self.insert(self.write("截图 1.png", picture))
        self.assertTrue(ok, result)
        block = self.inserted_block(result)
        attachment_id = block["properties"]["attachmentId"]
        self.assertEqual(block["markdownSource"], f"![截图 1](orvo-attachment:{attachment_id})")
        self.assertEqual((block["properties"]["intrinsicWidth"], block["properties"]["intrinsicHeight"]), (9, 4))
        stored = run("sqlite3", self.store, f"SELECT local_path FROM attachments WHERE id = '{attachment_id}'")
        self.assertEqual(read_bytes(os.path.join(self.sources, stored.decode().strip())), picture)
        ok, image = self.invoke("read_document_image", {"documentId": self.inbox, "attachmentId": attachment_id})
        self.assertEqual((ok, base64.b64decode(image["dataBase64"])), (True, picture))

        # ImageMagick's JPEGs: one cut to a tenth of its bytes (the decoder would
        # fill the rest with gray), and a small one whose frame header declares
        # 12,000 x 4,000 (its data ends long before the rows it declares).
        photo = read_bytes(self.convert("photo.jpg", "-size", "600x400", "plasma:fractal", "-quality", "90"))
        declared = bytearray(read_bytes(self.convert("tiny.jpg", "-size", "64x64", "xc:gray50", "-quality", "75")))
        sof = next(i for i in range(len(declared) - 1) if declared[i] == 0xFF and declared[i + 1] in (0xC0, 0xC2))
        declared[sof + 5:sof + 9] = struct.pack(">HH", 4000, 12000)
        refused = [
            ("notes.png", b"plain text, not a picture"),
            ("tenth.jpg", photo[:len(photo) // 10]),
            ("declared.jpg", bytes(declared)),
        ]
        for name, data in refused:
            with self.subTest(name=name):
                self.assert_refused(self.write(name, data), "IMAGE_FORMAT_UNSUPPORTED")

    def test_what_insertion_accepts_the_docx_export_holds(self):
        # 8,000 x 6,000 (48,000,000 pixels): progressive in 4:2:0 its coefficients take 144 MB of the
        # 192,000,000-byte decoding bound, in 4:4:4 288 MB (refused). A CMYK JPEG of 12,000 x 4,000
        # decodes to exactly 192,000,000 bytes of samples.
        width, height = 8000, 6000
        across = Image.linear_gradient("L").rotate(90).resize((width, height))
        down = Image.linear_gradient("L").resize((width, height))
        photo = Image.merge("RGB", (across, down, Image.new("L", (width, height), 128)))
        progressive = self.path("progressive.jpg")
        photo.save(progressive, "JPEG", quality=90, progressive=True)
        fine = self.path("progressive-444.jpg")
        photo.save(fine, "JPEG", quality=90, progressive=True, subsampling=0)
        cmyk = self.path("cmyk.jpg")
        Image.new("CMYK", (12000, 4000), (0, 0, 0, 0)).save(cmyk, "JPEG", quality=90)
        with Image.open(progressive) as opened:
            self.assertTrue(opened.info.get("progressive"))

        ok, document = self.invoke("import_markdown", {"title": "大图", "markdown": "段落"})
        self.assertTrue(ok, document)
        inserted = []
        for picked in (progressive, fine, cmyk):
            last = document["blocks"][-1]
            ok, result = self.invoke("insert_document_image", {
                "documentId": document["id"], "afterBlockId": last["id"], "expectedAfterHash": last["contentHash"],
                "expectedRevision": document["revision"]}, answers=[picked])
            if picked == fine:
                self.assertEqual((ok, result["code"]), (False, "IMAGE_FORMAT_UNSUPPORTED"))
                continue
            self.assertTrue(ok, result)
            document = result["document"]
            inserted.append(picked)

        exported = self.path("大图.docx")
        ok, answer = self.invoke("export_document", {"documentId": document["id"],
                                                     "expectedRevision": document["revision"], "format": "docx"},
                                 answers=[exported])
        self.assertEqual((ok, answer["status"]), (True, "saved"))
        written = docx.Document(exported)
        self.assertEqual(len(written.inline_shapes), len(inserted))
        for shape, picked in zip(written.inline_shapes, inserted):
            with self.subTest(picked=os.path.basename(picked)):
                embedded = shape._inline.graphic.graphicData.pic.blipFill.blip.embed
                with Image.open(io.BytesIO(written.part.related_parts[embedded].blob)) as png, \
                        Image.open(picked) as jpeg:
                    self.assertEqual((png.format, png.mode, png.size), ("PNG", "RGB", jpeg.size))
                    self.assertEqual(png.tobytes(), jpeg.convert("RGB").tobytes())

    def test_a_bracket_in_the_file_name_stays_one_image(self):
        ok, result = self.insert(self.write("a[b.png", png_bytes(7, 3)))
        self.assertTrue(ok, result)
        block = self.inserted_block(result)
        markdown = block["markdownSource"]
        html = run("cmark", input=markdown.encode()).decode().strip()
        attachment_id = block["properties"]["attachmentId"]
        self.assertEqual(html, f'<p><img src="orvo-attachment:{attachment_id}" alt="a[b" /></p>')
        self.assertEqual(block["properties"]["imageSize"], "large")
        self.assertEqual(block["properties"]["imageAlign"], "center")


if __name__ == "__main__":
    unittest.main()
