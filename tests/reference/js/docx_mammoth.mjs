// Converts a DOCX file to HTML with mammoth and prints it. Usage: node docx_mammoth.mjs FILE.docx
import mammoth from "mammoth";

const result = await mammoth.convertToHtml({ path: process.argv[2] });
process.stdout.write(result.value);
