"""Reads a mail message with Python's email package (policy default) and
prints what it found, one item a line, fields separated by tabs; texts are
given as the hex of their UTF-8 form so that any character survives.

  header <name> <hex>         Subject, Reply-To, Message-ID, X-Priority, Date
  from|to|cc|reply <hex name> <address>
  multipart <content type>
  text <content type> <hex of the text, line ends as LF>
  attachment <hex file name> <content type> <sha256 of the bytes>
  related <content id> <content type> <sha256 of the bytes>
  defects <count over all parts>
"""
import email
import email.policy
import hashlib
import sys


def hx(text):
    return text.encode("utf-8").hex()


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    out = []
    for name in ("Subject", "Reply-To", "Message-ID", "X-Priority", "Date"):
        if message[name] is not None:
            out.append(["header", name, hx(str(message[name]))])
    for label, name in (("from", "From"), ("to", "To"), ("cc", "Cc"), ("reply", "Reply-To")):
        if message[name] is not None:
            for address in message[name].addresses:
                out.append([label, hx(address.display_name), address.addr_spec])
    defects = len(message.defects)
    for part in message.walk():
        if part is not message:
            defects += len(part.defects)
        content_type = part.get_content_type()
        if part.is_multipart():
            out.append(["multipart", content_type])
            continue
        disposition = part.get_content_disposition()
        if disposition == "attachment":
            data = part.get_payload(decode=True)
            out.append(["attachment", hx(part.get_filename() or ""), content_type, hashlib.sha256(data).hexdigest()])
        elif part["Content-ID"] is not None:
            data = part.get_payload(decode=True)
            out.append(["related", str(part["Content-ID"]), content_type, hashlib.sha256(data).hexdigest()])
        else:
            text = part.get_content().replace("\r\n", "\n")
            out.append(["text", content_type, hx(text)])
    out.append(["defects", str(defects)])
    sys.stdout.write("".join("\t".join(fields) + "\n" for fields in out))


if __name__ == "__main__":
    main()
