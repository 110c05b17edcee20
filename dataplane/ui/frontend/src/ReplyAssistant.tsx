export default function ReplyAssistant() {
  return null;
}
