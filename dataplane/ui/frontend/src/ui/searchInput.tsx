import { useEffect, useRef, useState, type InputHTMLAttributes } from "react";

type Props = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "type"> & {
  /** The searched text; a change from outside replaces what the field shows. */
  value: string;
  /** Called with the committed text: never while an input method is still composing it. */
  onSearch: (text: string) => void;
};

/**
 * A search field that searches only for committed text. While an input method composes (pinyin letters on
 * their way to a character), the field shows them but nothing is searched for; the composition's end hands
 * on the text it left.
 */
export function SearchInput(props: Props) {
  const { value, onSearch, ...rest } = props;
  const [text, setText] = useState(value);
  const composing = useRef(false);
  const handed = useRef(value);
  useEffect(() => {
    if (value !== handed.current && !composing.current) setText(value);
    handed.current = value;
  }, [value]);
  const hand = (next: string) => {
    handed.current = next;
    onSearch(next);
  };
  return (
    <input
      {...rest}
      type="search"
      value={text}
      onCompositionStart={() => {
        composing.current = true;
      }}
      onCompositionEnd={(e) => {
        composing.current = false;
        setText(e.currentTarget.value);
        if (e.currentTarget.value !== handed.current) hand(e.currentTarget.value);
      }}
      onChange={(e) => {
        setText(e.target.value);
        const native = e.nativeEvent as InputEvent;
        if (!composing.current && !native.isComposing) hand(e.target.value);
      }}
    />
  );
}
